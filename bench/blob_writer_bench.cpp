// Times one file written to the object store three ways: MinioStore::Create fed in 64 KiB
// writes (the upload route's way: a multipart upload for a file over one part), MinioStore::Put
// of the whole file (one PUT of a known size), and, printed by blob_writer.sh beside these, curl
// putting the file straight to the store.
//
//   blob_writer_bench ENDPOINT ACCESS SECRET BUCKET FILE RUNS
//
// Prints one line per transfer: "<what> <seconds> <MB/s>" (MB is 10^6 bytes); for Create also
// the part of the time that commit took (the last part and CompleteMultipartUpload, in which
// the test store joins the parts into one file). Exits 1 on any failed step.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "blob/blob.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "blob_writer_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return fail("usage: ENDPOINT ACCESS SECRET BUCKET FILE RUNS");
  auto store = blob::NewMinio({argv[1], argv[2], argv[3], argv[4], false});
  if (!store) return fail(store.error());
  const std::string file = argv[5];
  const int runs = std::stoi(argv[6]);
  std::vector<char> chunk(64 * 1024);

  for (int run = 0; run < runs; ++run) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot open " + file);
    auto start = Clock::now();
    auto writer = (*store)->Create("bench/create.bin", "application/octet-stream");
    if (!writer) return fail(writer.error());
    std::int64_t size = 0;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      auto n = static_cast<std::size_t>(in.gcount());
      if (auto w = (*writer)->write({chunk.data(), n}); !w) return fail(w.error());
      size += static_cast<std::int64_t>(n);
    }
    auto commitStart = Clock::now();
    if (auto c = (*writer)->commit(); !c) return fail(c.error());
    double commitSeconds = since(commitStart);
    double seconds = since(start);
    auto object = (*store)->Open("bench/create.bin");
    if (!object || object->size != size) return fail("the created object has the wrong size");
    std::printf("create %.3f %.1f commit %.3f\n", seconds,
                static_cast<double>(size) / seconds / 1e6, commitSeconds);

    std::ifstream whole(file, std::ios::binary);
    start = Clock::now();
    if (auto p = (*store)->Put("bench/put.bin", whole, size, "application/octet-stream"); !p) {
      return fail(p.error());
    }
    seconds = since(start);
    std::printf("put %.3f %.1f\n", seconds, static_cast<double>(size) / seconds / 1e6);
    std::fflush(stdout);
  }
  return 0;
}
