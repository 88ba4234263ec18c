'use strict';
// Reads and writes objects with the independent minio client, to check our client against it.
//
//   node crosscheck.js REQUEST.json
//
// REQUEST: {"endpoint": "host:port", "access", "secret", "bucket",
//           "read": [key, ...], "write": [{"key", "text", "contentType"}, ...]}
// Writes the objects of "write" first, then prints one JSON document on standard output:
// {"read": [{"key", "size", "contentType", "sha256"}, ...]}. Any failure exits 1 with the
// error on standard error.

const crypto = require('crypto');
const fs = require('fs');
const Minio = require('minio');

async function main() {
  const request = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const [host, port] = request.endpoint.split(':');
  const client = new Minio.Client({
    endPoint: host,
    port: Number(port),
    useSSL: false,
    accessKey: request.access,
    secretKey: request.secret,
    region: 'us-east-1',
    pathStyle: true,
  });
  for (const item of request.write || []) {
    const body = Buffer.from(item.text, 'utf8');
    await client.putObject(request.bucket, item.key, body, body.length, {
      'Content-Type': item.contentType,
    });
  }
  const read = [];
  for (const key of request.read || []) {
    const stat = await client.statObject(request.bucket, key);
    const stream = await client.getObject(request.bucket, key);
    const hash = crypto.createHash('sha256');
    let size = 0;
    for await (const chunk of stream) {
      hash.update(chunk);
      size += chunk.length;
    }
    read.push({
      key,
      size,
      contentType: stat.metaData['content-type'] || '',
      sha256: hash.digest('hex'),
    });
  }
  process.stdout.write(JSON.stringify({ read }));
}

main().catch((err) => {
  console.error(`crosscheck: ${err.stack || err}`);
  process.exit(1);
});
