// The argument lists of mkisofs and cdrecord for a session burn.
#include "burn/tool_args.h"

#include "base/format.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "drive/process.h"

namespace orv {

std::vector<std::string> splitArgs(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

void addArgs(Process& p, std::string_view text) { addArgs(p, splitArgs(text)); }

void addArgs(Process& p, const std::vector<std::string>& args) {
  for (const std::string& a : args) p.addArg("%s", a.c_str());
}

const char* bootEmulation(long long size) {
  if (size == 1228800 || size == 1474560 || size == 2949120) return nullptr;
  if (size <= 10485759) return "-no-emul-boot";
  return "-hard-disk-boot";
}

std::string preparerText(const std::string& organization, const std::string& userID, std::time_t jobStart) {
  return formatCapped(4095, "Org: %s, User: %s, %s, %s %s", organization.c_str(), userID.c_str(),
                      stamp(jobStart).c_str(), "Orvane", ORVANE_VERSION);
}

std::vector<std::string> mkisofsArguments(const Config& config, const BurnOptions& o, const ImageInputs& in,
                                          bool printSize) {
  std::vector<std::string> a;
  if (printSize) a.push_back("-print-size");
  for (std::string& w : splitArgs(config.mkisofsArgs)) a.push_back(std::move(w));
  if (o.bootImage) {
    a.push_back("-eltorito-boot");
    a.push_back(*o.bootImage);
    if (const char* emulation = bootEmulation(in.bootImageSize)) a.push_back(emulation);
  }
  if (o.HFS) a.push_back("-hfs");
  if (o.Joliet) a.push_back("-joliet");
  a.push_back("-follow-links");
  a.push_back("-full-iso9660-filenames");
  if (o.rockRidge) a.push_back("-rational-rock");
  a.push_back("-verbose");
  a.push_back("-gui");
  if (!config.imageOnTheFly && !in.forGrowisofs) {
    a.push_back("-o");
    a.push_back(in.imageFile);
  }
  if (o.volumeID) {
    a.push_back("-volid");
    a.push_back(*o.volumeID);
  }
  a.push_back("-p");
  a.push_back(preparerText(config.organization, in.userID, in.jobStart));
  if (o.medium == kMediumCD && in.nextSessionStart > 0) {
    a.push_back("-C");
    a.push_back(format("%d,%d", in.lastSessionStart, in.nextSessionStart));
    if (!o.blankTOC) {
      a.push_back("-M");
      a.push_back(in.writerEntry);
    }
  }
  if (in.defaultFilesExist) a.push_back(config.defaultFilesDir);
  a.push_back(".");
  return a;
}

std::vector<std::string> cdrecordArguments(const Config& config, const BurnOptions& o, const TrackSet& t) {
  std::vector<std::string> a = splitArgs(config.cdrecordArgs);
  if (o.overburn)
    for (std::string& w : splitArgs(config.getActiveValue("overburnSupportArgs"))) a.push_back(std::move(w));
  if (config.burnProof) a.push_back("driveropts=burnproof");
  if (o.laserOff || !config.laser) a.push_back("-dummy");
  const ConfigItem* grace = config.findItem("gracetime");
  if (!grace || !grace->untouched) a.push_back(format("gracetime=%d", config.getActiveInt("gracetime")));
  if (!o.closeCD) a.push_back("-multi");
  a.push_back(format("speed=%d", o.speed));
  a.push_back("-v");
  if (t.data) {
    if (config.imageOnTheFly) {
      a.push_back(format("tsize=%ds", t.imageSectors));
      a.push_back("-waiti");
      if (t.imageSectors < 512) a.push_back(format("padsize=%ds", 512 - t.imageSectors));
    }
    a.push_back("-data");
    a.push_back(config.imageOnTheFly ? std::string("-") : t.imageFile);
  } else {
    if (!t.tracks.empty() && t.tracks.front().find(".wav") != std::string::npos) {
      a.push_back("-pad");
      if (o.DAO) a.push_back("-dao");
    } else {
      a.push_back("-data");
    }
    for (const std::string& track : t.tracks) a.push_back(track);
  }
  return a;
}

std::string capacityHint(long long total, long long current, long long remaining, int sectorSize) {
  long long reserve = current == total ? 11250 : 6750;
  long long freeBlocks = remaining - reserve;
  if (freeBlocks < 0) freeBlocks = 0;
  long long f = sectorSize / 512;
  return format("capacity %lld %lld %lld", total * f / 2, current * f / 2, freeBlocks * f / 2);
}

}  // namespace orv
