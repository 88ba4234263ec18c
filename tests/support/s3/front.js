'use strict';
// A signature-checking front for the object-store tests.
//
//   node front.js --port PORT --dir DIR --access KEY --secret SECRET
//
// Runs an in-process S3 server (s3rver, which does not check SigV4 signatures) on a free
// loopback port with its objects under DIR, and listens on 127.0.0.1:PORT itself. Every request
// must carry a valid AWS signature version 4 Authorization header for KEY/SECRET: the front
// signs the request again with AWS's signer and compares. A request that fails is answered 403
// with an S3 XML error (SignatureDoesNotMatch, InvalidAccessKeyId, AccessDenied) and never
// reaches the store. A body whose x-amz-content-sha256 is a real hash is hashed on the way
// through, and a mismatch aborts the upstream request. Good requests are streamed to s3rver
// without the Authorization header and the answer is streamed back.
//
// s3rver keeps the parts of a multipart upload but implements neither AbortMultipartUpload nor
// ListMultipartUploads, and takes parts for upload IDs it never gave. The front answers those
// two requests itself from s3rver's folder of pending uploads, so that a client's abort can be
// tested and its leftovers seen, and refuses (404 NoSuchUpload) a request naming an upload that
// is not pending for its key, as S3 does.
//
// Prints "ready PORT" on standard output once both servers listen; exits 2 when PORT is taken.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { pipeline, Transform } = require('stream');
const S3rver = require('s3rver');
const FilesystemStore = require('s3rver/lib/stores/filesystem');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Hash } = require('@smithy/hash-node');

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i + 1 < argv.length; i += 2) {
    if (!argv[i].startsWith('--')) throw new Error(`unexpected argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  for (const name of ['port', 'dir', 'access', 'secret']) {
    if (!args[name]) throw new Error(`--${name} is required`);
  }
  return args;
}

const EMPTY_HASH = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const UNSIGNED = 'UNSIGNED-PAYLOAD';
// Bodies with a real hash are held back until their hash is checked only up to this size;
// larger ones are checked as they stream and the upstream request is aborted on a mismatch.
const HELD_BODY_LIMIT = 8 * 1024 * 1024;

function xmlError(res, method, status, code, message) {
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${code}</Code><Message>${message}</Message>` +
    `<RequestId>${crypto.randomBytes(8).toString('hex')}</RequestId></Error>`;
  res.writeHead(status, {
    'Content-Type': 'application/xml',
    'Content-Length': method === 'HEAD' ? 0 : Buffer.byteLength(body),
  });
  res.end(method === 'HEAD' ? undefined : body);
}

// The canonical URI of SigV4 for S3: the decoded path encoded once, every byte but
// A-Z a-z 0-9 - _ . ~ and "/" as upper-case %XX.
function canonicalPath(rawPath) {
  const decoded = decodeURIComponent(rawPath);
  let out = '';
  for (const byte of Buffer.from(decoded, 'utf8')) {
    const ch = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-_.~/]/.test(ch)) out += ch;
    else out += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// The query as the signer wants it: decoded names and values, a name given twice as a list.
function parseQuery(raw) {
  const query = {};
  if (!raw) return query;
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const name = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    const value = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  return query;
}

// "AWS4-HMAC-SHA256 Credential=AK/20261215/us-east-1/s3/aws4_request, SignedHeaders=a;b,
// Signature=hex" → its parts, or null when it is not that shape.
function parseAuthorization(header) {
  const m = /^AWS4-HMAC-SHA256 +Credential=([^,]+), *SignedHeaders=([^,]+), *Signature=([0-9a-f]{64})$/.exec(
    header || '',
  );
  if (!m) return null;
  const scope = m[1].split('/');
  if (scope.length !== 5 || scope[3] !== 's3' || scope[4] !== 'aws4_request') return null;
  return {
    accessKey: scope[0],
    date: scope[1],
    region: scope[2],
    signedHeaders: m[2],
    signature: m[3],
  };
}

// "20261215T234501Z" → a Date, or null.
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Checks the request's signature; returns null when it is good, else [status, code, message].
async function verify(req, access, secret) {
  const auth = parseAuthorization(req.headers.authorization);
  if (!auth) {
    return [403, 'AccessDenied', 'a valid AWS4-HMAC-SHA256 Authorization header is required'];
  }
  if (auth.accessKey !== access) {
    return [403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.'];
  }
  const date = parseAmzDate(req.headers['x-amz-date']);
  if (!date || req.headers['x-amz-date'].slice(0, 8) !== auth.date) {
    return [403, 'SignatureDoesNotMatch', 'x-amz-date is missing or does not match the credential scope'];
  }
  if (Math.abs(Date.now() - date.getTime()) > 15 * 60 * 1000) {
    return [403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.'];
  }
  const signedNames = auth.signedHeaders.split(';');
  for (const required of ['host', 'x-amz-date', 'x-amz-content-sha256']) {
    if (!signedNames.includes(required)) {
      return [403, 'SignatureDoesNotMatch', `the header ${required} must be signed`];
    }
  }
  const headers = {};
  for (const name of signedNames) {
    if (!(name in req.headers)) {
      return [403, 'SignatureDoesNotMatch', `the signed header ${name} is missing`];
    }
    headers[name] = String(req.headers[name]);
  }
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  let request;
  try {
    request = {
      method: req.method,
      protocol: 'http:',
      hostname: '127.0.0.1',
      path: canonicalPath(rawPath),
      query: parseQuery(q < 0 ? '' : req.url.slice(q + 1)),
      headers,
    };
  } catch (err) {
    return [400, 'InvalidURI', 'Couldn\'t parse the specified URI.'];
  }
  const signer = new SignatureV4({
    credentials: { accessKeyId: access, secretAccessKey: secret },
    region: auth.region,
    service: 's3',
    sha256: Hash.bind(null, 'sha256'),
    uriEscapePath: false,
    applyChecksum: false,
  });
  const signed = await signer.sign(request, {
    signingDate: date,
    signableHeaders: new Set(signedNames),
  });
  const expected = parseAuthorization(signed.headers.authorization);
  if (
    !expected ||
    expected.signedHeaders !== auth.signedHeaders ||
    !crypto.timingSafeEqual(Buffer.from(expected.signature), Buffer.from(auth.signature))
  ) {
    return [
      403,
      'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
    ];
  }
  return null;
}

function xmlText(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// s3rver's folder of pending multipart uploads in a bucket: one folder per upload ID, holding
// the object key in "key" and the parts by number.
function uploadsDir(dir, bucket) {
  return path.join(path.resolve(dir), bucket, '._S3rver_uploads');
}

// The request when the front has to look at it: AbortMultipartUpload (DELETE
// /bucket/key?uploadId=), another request naming an upload, or ListMultipartUploads (GET
// /bucket?uploads); else null. Names and values are decoded.
function ownRequest(req) {
  const q = req.url.indexOf('?');
  if (q < 0) return null;
  const query = parseQuery(req.url.slice(q + 1));
  const segments = req.url.slice(1, q).split('/');
  const bucket = decodeURIComponent(segments[0]);
  if (segments.length > 1 && 'uploadId' in query) {
    const key = decodeURIComponent(segments.slice(1).join('/'));
    const action = req.method === 'DELETE' ? 'abort' : 'upload';
    return { action, bucket, key, uploadId: String(query.uploadId) };
  }
  if (req.method === 'GET' && segments.length === 1 && 'uploads' in query) {
    return { action: 'list', bucket };
  }
  return null;
}

// Answers the request, or returns true when it goes on to s3rver.
function answerOwn(req, res, own, dir) {
  const uploads = uploadsDir(dir, own.bucket);
  if (!/^[a-z0-9.-]+$/.test(own.bucket) || !fs.existsSync(path.join(path.resolve(dir), own.bucket))) {
    xmlError(res, req.method, 404, 'NoSuchBucket', 'The specified bucket does not exist');
    return false;
  }
  if (own.action === 'abort' || own.action === 'upload') {
    const folder = path.join(uploads, own.uploadId);
    let key = null;
    if (/^[0-9a-f]+$/.test(own.uploadId)) {
      try {
        key = fs.readFileSync(path.join(folder, 'key'), 'utf8');
      } catch (err) {
        key = null;
      }
    }
    if (key !== own.key) {
      xmlError(res, req.method, 404, 'NoSuchUpload', 'The specified upload does not exist.');
      return false;
    }
    if (own.action === 'upload') return true;
    fs.rmSync(folder, { recursive: true, force: true });
    res.writeHead(204);
    res.end();
    return false;
  }
  let items = '';
  const ids = fs.existsSync(uploads) ? fs.readdirSync(uploads).sort() : [];
  for (const id of ids) {
    let key;
    try {
      key = fs.readFileSync(path.join(uploads, id, 'key'), 'utf8');
    } catch (err) {
      continue;
    }
    items += `<Upload><Key>${xmlText(key)}</Key><UploadId>${xmlText(id)}</UploadId></Upload>`;
  }
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<ListMultipartUploadsResult><Bucket>${xmlText(own.bucket)}</Bucket>${items}` +
    '<IsTruncated>false</IsTruncated></ListMultipartUploadsResult>';
  res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
  return false;
}

// s3rver writes a PUT's body straight over the object, so a body cut short would replace the
// old object with its first bytes. S3 stores an object only once its whole body has come: here
// the body goes to a temporary file beside the object, which takes the object's place only when
// the request arrived complete.
const storePutObject = FilesystemStore.prototype.putObject;
FilesystemStore.prototype.putObject = async function putObject(object) {
  const body = object.content;
  if (!(body instanceof http.IncomingMessage)) return storePutObject.call(this, object);
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  // A short name of its own: the object's name may already be as long as a file name can be.
  const temp = path.join(path.dirname(objectPath), `.partial-${crypto.randomBytes(8).toString('hex')}`);
  const md5 = crypto.createHash('md5');
  let size = 0;
  const count = new Transform({
    transform(chunk, encoding, callback) {
      md5.update(chunk);
      size += chunk.length;
      callback(null, chunk);
    },
  });
  try {
    await new Promise((resolve, reject) => {
      pipeline(body, count, fs.createWriteStream(temp), (err) => (err ? reject(err) : resolve()));
    });
    if (!body.complete) throw new Error('the request body was cut short');
    await fs.promises.rename(temp, objectPath);
  } catch (err) {
    await fs.promises.rm(temp, { force: true });
    throw err;
  }
  const digest = md5.digest('hex');
  await this.putMetadata(object.bucket, object.key, object.metadata, digest);
  return { size, md5: digest };
};

// Sends the request on to s3rver and its answer back, both streamed. The upstream request is
// ended only by a complete body (and, for a real x-amz-content-sha256, a matching one); a body
// that the client cuts short aborts it, and s3rver then keeps nothing of it (see putObject
// above). A held body that fails its hash never reaches s3rver.
function proxy(req, res, upstreamPort) {
  const declared = req.headers['x-amz-content-sha256'];
  const length = Number(req.headers['content-length'] || 0);
  const hash = /^[0-9a-f]{64}$/.test(declared) ? crypto.createHash('sha256') : null;
  const headers = { ...req.headers };
  delete headers.authorization;
  const upstream = http.request({
    host: '127.0.0.1',
    port: upstreamPort,
    method: req.method,
    path: req.url,
    headers,
  });
  upstream.on('response', (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', (err) => {
    if (!res.headersSent) xmlError(res, req.method, 502, 'InternalError', `upstream: ${err.message}`);
    else res.destroy();
  });
  res.on('close', () => {
    if (!res.writableFinished) upstream.destroy();
  });

  // Bodies with a real hash are held back (up to HELD_BODY_LIMIT) until the hash is checked.
  const held = [];
  let received = 0;
  let holding = hash !== null;
  let ended = false;
  req.on('data', (chunk) => {
    received += chunk.length;
    if (hash) hash.update(chunk);
    if (holding) {
      held.push(chunk);
      if (received <= HELD_BODY_LIMIT) return;
      holding = false;
      for (const c of held.splice(0)) upstream.write(c);
      return;
    }
    if (!upstream.write(chunk)) req.pause();
  });
  upstream.on('drain', () => req.resume());
  req.on('end', () => {
    ended = true;
    if (received !== length) {
      upstream.destroy();
      return;
    }
    if (hash && hash.digest('hex') !== declared) {
      upstream.destroy();
      xmlError(
        res,
        req.method,
        400,
        'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.",
      );
      return;
    }
    for (const c of held) upstream.write(c);
    upstream.end();
  });
  req.on('close', () => {
    if (ended) return;
    upstream.destroy();
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const store = new S3rver({
    address: '127.0.0.1',
    port: 0,
    silent: true,
    vhostBuckets: false,
    directory: path.resolve(args.dir),
  });
  const upstreamAddress = await store.run();
  const upstreamPort = upstreamAddress.port;

  const front = http.createServer(async (req, res) => {
    // S3 wants the length up front: a chunked upload is refused as it refuses it.
    if (
      (req.method === 'PUT' || req.method === 'POST') &&
      req.headers['content-length'] === undefined
    ) {
      xmlError(res, req.method, 411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
      req.resume();
      return;
    }
    let refusal;
    try {
      refusal = await verify(req, args.access, args.secret);
    } catch (err) {
      refusal = [403, 'SignatureDoesNotMatch', `the signature could not be checked: ${err.message}`];
    }
    if (refusal) {
      xmlError(res, req.method, ...refusal);
      req.resume();
      return;
    }
    let own = null;
    try {
      own = ownRequest(req);
    } catch (err) {
      xmlError(res, req.method, 400, 'InvalidURI', "Couldn't parse the specified URI.");
      req.resume();
      return;
    }
    if (own && !answerOwn(req, res, own, args.dir)) {
      req.resume();
      return;
    }
    proxy(req, res, upstreamPort);
  });
  front.on('error', (err) => {
    console.error(`front: ${err.message}`);
    process.exit(err.code === 'EADDRINUSE' ? 2 : 1);
  });
  front.listen(Number(args.port), '127.0.0.1', () => {
    console.log(`ready ${front.address().port}`);
  });
  const stop = () => {
    front.close();
    store.close().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  console.error(`front: ${err.stack || err}`);
  process.exit(1);
});
