// Drive detection: the bus scan that matches or discovers the readers and
// writers ("cdrecord -scanbus") and the inquiry that learns each writer's
// type ("cdrecord dev=... -inq"). The results live in Config: CDROMs and
// CDwriters, readerNames, readerDevices, writerDevices, writerImageFiles,
// writerTypes and writerDVDplusRW.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace orv {

// One bus scan line that names a CD drive: the "%d,%d,%d" address as
// re-formatted, and the product field (the 16 characters after the third
// apostrophe, fewer at the end of the line; empty without three apostrophes).
struct ScanLine {
  std::string address;
  std::string product;
};
// None for a line without "CD-ROM" or "WORM", or without an address at its start.
std::optional<ScanLine> parseScanLine(const std::string& line);

// A product field naming "CDROM"/"CD-ROM" is a reader; one naming any of the
// writer marks ("CD-R", "CDR", "CR", "CW", "RW", "LTR", ...) a writer.
bool isWriterProduct(std::string_view product);

// Applies the output of a bus scan to `config`: clears the raw devices, then
// matches each drive line against the configured lists or, for a list left
// on "auto", appends the drive (an eleventh drive of a kind is logged and
// ignored). A drive's raw device is rawDevicePrefix + its index among the
// drive lines. Throws "error running cdrecord -scanbus" (non-zero `result`),
// "Cannot autodetect the CDwriter.", "Cannot find reader %s", "Cannot find
// writer %s".
void applyBusScan(Config& config, const std::vector<std::string>& lines, int result);
// Runs cdrecordPath -scanbus and applies its output.
void scanBus(Config& config);

// The type text of an inquiry's output: the words after "Vendor_info",
// "Identifikation" and "Revision" joined by blanks, a closing apostrophe and
// the last blank cut.
std::string inquiryType(const std::vector<std::string>& lines);
// Stores the type of writer `writer` and its DVD+RW flag. Throws "error
// running cdrecord dev=%s -inq" for a non-zero `result`.
void applyInquiry(Config& config, size_t writer, const std::vector<std::string>& lines, int result);
// Runs cdrecordPath dev=<entry> -inq for writer `writer` and applies it.
void inquire(Config& config, size_t writer);

// The bus scan, then the inquiry of every writer in order.
void detectDrives(Config& config);

}  // namespace orv
