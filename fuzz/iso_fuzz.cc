// Fuzzes Orvcheck's reading of a disc image: the session scan over the
// volume descriptors and the comparison of a small data tree with the ISO
// 9660 file system found there. The input is the image from sector 16 on
// (the first sixteen, the system area, are zeros), so that it starts with
// the volume descriptors.
#include <fcntl.h>

#include <filesystem>
#include <string>

#include "base/exception.h"
#include "fuzz/fuzz_support.h"
#include "tools/orvcheck/orvcheck.h"

namespace {

// The source tree the image is compared with: a file and a folder holding
// one, as a small burn would have.
std::string makeTree() {
  std::string tree = orv::fuzz::scratch().file("tree");
  std::filesystem::create_directories(tree + "/DIR");
  orv::fuzz::writeBytes(tree + "/A.TXT", "hello\n");
  orv::fuzz::writeBytes(tree + "/DIR/B.TXT", std::string(3000, 'b'));
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string tree = makeTree();
  static const std::string image = orv::fuzz::scratch().file("disc.iso");
  std::string bytes(16 * orv::orvcheck::kSectorSize, '\0');
  bytes.append(orv::fuzz::bytesOf(data, size));
  orv::fuzz::writeBytes(image, bytes);

  orv::orvcheck::Report report(orv::fuzz::discardStream());
  orv::Fd fd = orv::openFile(image, O_RDONLY);
  if (!fd) std::abort();
  int64_t start = orv::orvcheck::scanLastSession(fd.get());
  if (start < -1) std::abort();
  try {
    orv::orvcheck::compareTree(tree, image, start < 0 ? 0 : start, report);
  } catch (const orv::Exception&) {
    // No readable file system: the check reports a failure, not a fault.
  }
  return 0;
}
