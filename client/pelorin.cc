// Uploading local paths into a session, the burn option commands, and the
// display of a running burn for the `pelorin` command.
#include "client/pelorin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "base/format.h"
#include "base/path.h"
#include "base/string.h"
#include "base/sys.h"

namespace orv::pelorin {

namespace {

constexpr size_t kChunk = 256 * 1024;

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return std::string(orv::baseName(p));
}

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

void expectOK(const Reply& reply, const std::string& what) {
  if (reply.ok()) return;
  std::string text = reply.text();
  if (reply.lines.empty()) text = "the server closed the connection";
  throw Exception("%s: %s", what.c_str(), text.c_str());
}

// Sends `count` bytes of the open file after a command line that announced them.
void sendFileBytes(Client& client, int fd, long long count, const std::string& path) {
  std::vector<char> buffer(kChunk);
  long long left = count;
  bool shortRead = false;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(buffer.size())));
    ssize_t n = shortRead ? 0 : retryEintr([&] { return ::read(fd, buffer.data(), want); });
    if (n <= 0) {
      // The file shrank while it was sent: the announced count must still
      // arrive, so the rest is zeros and the file is reported below.
      shortRead = true;
      std::fill(buffer.begin(), buffer.begin() + static_cast<long>(want), 0);
      n = static_cast<ssize_t>(want);
    }
    client.send(std::string_view(buffer.data(), static_cast<size_t>(n)));
    left -= n;
  }
  if (shortRead) throw Exception("%s changed while it was sent", path.c_str());
}

void putFile(Client& client, const std::string& path, const std::string& name, const struct stat& st) {
  Fd fd = openFile(path, O_RDONLY);
  if (!fd) throw Exception("cannot read %s: %s", path.c_str(), errnoText(errno).c_str());
  long long size = static_cast<long long>(st.st_size);
  client.send(format("putFile %s %lld %o %lld\n", client.escape(name).c_str(), size,
                     static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_mtime)));
  sendFileBytes(client, fd.get(), size, path);
  expectOK(client.readReply(), name);
}

// Sends a track in pieces of kTrackPiece bytes, the first with its type and
// the others as "continue"; an empty file is one empty piece.
void putTrack(Client& client, const std::string& path, const char* type) {
  Fd fd = openFile(path, O_RDONLY);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) throw Exception("cannot read %s: %s", path.c_str(), errnoText(errno).c_str());
  long long left = static_cast<long long>(st.st_size);
  const char* word = type;
  do {
    long long piece = std::min(left, kTrackPiece);
    client.send(format("putTrack %s %lld\n", word, piece));
    sendFileBytes(client, fd.get(), piece, path);
    expectOK(client.readReply(), path);
    left -= piece;
    word = "continue";
  } while (left > 0);
}

void mkdir(Client& client, const std::string& name, const struct stat& st) {
  expectOK(client.command(format("mkdir %s %o %lld", client.escape(name).c_str(),
                                 static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_mtime))),
           name);
}

// The folders being sent, from the top down: a link back to one of them
// would never end.
using Ancestors = std::vector<std::pair<dev_t, ino_t>>;

void uploadEntry(Client& client, const std::string& path, const std::string& name,
                 const std::function<void(const std::string&)>& progress, Ancestors& ancestors);

void uploadTree(Client& client, const std::string& dir, const std::string& prefix,
                const std::function<void(const std::string&)>& progress, Ancestors& ancestors) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw Exception("cannot read the folder %s: %s", dir.c_str(), errnoText(errno).c_str());
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) uploadEntry(client, dir + "/" + n, join(prefix, n), progress, ancestors);
}

// The server writes every link on the disc as what it points to (its image
// maker follows links), so a link is sent as its target's content, which
// gives the same disc.
void uploadEntry(Client& client, const std::string& path, const std::string& name,
                 const std::function<void(const std::string&)>& progress, Ancestors& ancestors) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) throw Exception("%s is a broken link", path.c_str());
    throw Exception("cannot read %s: %s", path.c_str(), errnoText(errno).c_str());
  }
  if (S_ISDIR(st.st_mode)) {
    for (const auto& a : ancestors)
      if (a.first == st.st_dev && a.second == st.st_ino) throw Exception("%s links back to a folder above it", path.c_str());
    mkdir(client, name, st);
    ancestors.emplace_back(st.st_dev, st.st_ino);
    uploadTree(client, path, name, progress, ancestors);
    ancestors.pop_back();
    // The entries changed the folder's time: set it once more.
    mkdir(client, name, st);
    return;
  }
  if (!S_ISREG(st.st_mode)) throw Exception("%s is neither a file, a folder nor a link", path.c_str());
  if (progress) progress(name);
  putFile(client, path, name, st);
}

// A hint "Track 01: a of b": the percent, or -1.
int trackPercent(const std::string& hint) {
  int written = 0, total = 0;
  if (std::sscanf(hint.c_str(), "Track %*d: %d of %d", &written, &total) != 2) return -1;
  return total > 0 ? std::min(100, written * 100 / total) : 100;
}

// The phase texts for people.
const char* phaseText(const std::string& hint) {
  struct Phase {
    const char* hint;
    const char* text;
  };
  static const Phase kPhases[] = {
      {"writer reserved", "writer reserved, waiting for a disc"},
      {"CD detected", "disc detected"},
      {"blanking TOC", "blanking the disc"},
      {"making image", "making the image"},
      {"image ready", "image ready"},
      {"cdrecord started", "writing"},
      {"fixating", "fixating"},
      {"CD was closed", "disc closed"},
      {"verifying", "verifying"},
  };
  for (const Phase& p : kPhases)
    if (hint == p.hint) return p.text;
  return nullptr;
}

}  // namespace

std::vector<std::string> optionCommands(const Client& client, const BurnRequest& r) {
  std::vector<std::string> c;
  if (r.joliet) c.push_back("setJoliet");
  if (r.rockRidge) c.push_back("setRockRidge");
  if (r.hfs) c.push_back("setHFS");
  if (!r.multi) c.push_back("setCloseCD");
  if (r.copies != 1) c.push_back(format("setCopies %d", r.copies));
  if (r.speed) c.push_back(format("setSpeed %d", *r.speed));
  if (r.volumeID) c.push_back("setVolumeID " + client.escape(*r.volumeID));
  if (r.bootImage) c.push_back("setBootImage " + client.escape(*r.bootImage));
  if (r.dao) c.push_back("setDAO");
  if (r.overburn) c.push_back("setOverburn");
  if (r.verify) c.push_back("setVerify");
  if (r.laserOff) c.push_back("setLaserOff");
  if (r.offline) c.push_back("setBurnOffline");
  if (r.dvd) c.push_back("setMedium DVDplusRW");
  if (r.format) c.push_back("setFormat");
  if (r.fresh) c.push_back("setBlankTOC");
  return c;
}

PathKind classify(const std::string& path, const TrackTypes& types) {
  auto forced = types.find(path);
  return forced != types.end() ? forced->second : classify(path);
}

PathKind classify(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return PathKind::Tree;
  if (endsWithIgnoreCase(path, ".wav")) return PathKind::WavTrack;
  if (endsWithIgnoreCase(path, ".mp3")) return PathKind::Mp3Track;
  if (endsWithIgnoreCase(path, ".iso")) return PathKind::ImageTrack;
  return PathKind::File;
}

void checkPaths(const std::vector<std::string>& paths, const TrackTypes& types) {
  if (paths.empty()) throw Exception("nothing to burn: give at least one file or folder");
  int data = 0, audio = 0, images = 0;
  for (const std::string& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) throw Exception("cannot read %s: %s", p.c_str(), errnoText(errno).c_str());
    if (types.count(p) && !S_ISREG(st.st_mode)) throw Exception("%s is not a file: a track must be one", p.c_str());
    switch (classify(p, types)) {
      case PathKind::Tree:
      case PathKind::File: ++data; break;
      case PathKind::WavTrack:
      case PathKind::Mp3Track: ++audio; break;
      case PathKind::ImageTrack: ++images; break;
    }
  }
  if (images > 0 && paths.size() > 1)
    throw Exception("an ISO image is burned on its own: give it as the only path");
  if (audio > 0 && data > 0) throw Exception("audio tracks and data files cannot share a disc: burn them separately");
}

void uploadPaths(Client& client, const std::vector<std::string>& paths,
                 const std::function<void(const std::string&)>& progress, const TrackTypes& types) {
  for (const std::string& p : paths) {
    const PathKind k = classify(p, types);
    switch (k) {
      case PathKind::Tree: {
        struct stat st;
        Ancestors ancestors;
        if (::stat(p.c_str(), &st) == 0) ancestors.emplace_back(st.st_dev, st.st_ino);
        uploadTree(client, p, "", progress, ancestors);
        break;
      }
      case PathKind::File: {
        Ancestors none;
        uploadEntry(client, p, baseName(p), progress, none);
        break;
      }
      case PathKind::WavTrack:
      case PathKind::Mp3Track:
      case PathKind::ImageTrack: {
        if (progress) progress(baseName(p));
        putTrack(client, p, k == PathKind::WavTrack ? "wav" : k == PathKind::Mp3Track ? "mp3" : "iso");
        break;
      }
    }
  }
}

std::string progressBar(const std::string& label, int percent, int width) {
  percent = std::clamp(percent, 0, 100);
  int filled = percent * width / 100;
  return format("%-18s [%s%s] %3d%%", label.c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(width - filled), '.').c_str(), percent);
}

Reply followBurn(Client& client, std::FILE* out, bool terminal, bool verbose, const std::string& startedText) {
  Reply reply;
  std::string line;
  std::string barLabel;
  int lastShown = -1;
  // What a plain percentage measures: the phase it comes in (growisofs,
  // for one, reports its writing so).
  std::string percentLabel = "making the image";
  bool barOpen = false;
  auto endBar = [&] {
    if (barOpen) std::fputc('\n', out);
    barOpen = false;
  };
  auto show = [&](const std::string& text) {
    endBar();
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
  };
  auto bar = [&](const std::string& label, int percent) {
    if (terminal) {
      if (label != barLabel) endBar();
      std::fprintf(out, "\r%s", progressBar(label, percent).c_str());
      barOpen = true;
    } else if (label != barLabel || percent / 10 > lastShown / 10) {
      std::fprintf(out, "%s %d%%\n", label.c_str(), percent);
    } else {
      return;
    }
    if (label != barLabel) lastShown = -1;
    barLabel = label;
    lastShown = percent;
    std::fflush(out);
  };

  while (client.readLine(line)) {
    reply.lines.push_back(line);
    if (isFinalLine(line)) break;
    size_t blank = line.find(' ');
    std::string kind = line.substr(0, blank);
    std::string text = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (kind == "INFO") {
      show(text);
    } else if (kind == "HINT") {
      if (startsWith(text, "rank ")) {
        show("waiting for a writer: " + text.substr(5) + " ahead in the queue");
      } else if (const char* phase = phaseText(text)) {
        std::string shown = text == "cdrecord started" ? startedText : std::string(phase);
        if (text == "cdrecord started" || text == "making image" || text == "blanking TOC" || text == "verifying")
          percentLabel = shown;
        show(shown);
      } else if (startsWith(text, "percentDone ")) {
        bar(percentLabel, static_cast<int>(std::atof(text.c_str() + 12)));
      } else if (int p = trackPercent(text); p >= 0) {
        bar(startedText, p);
      } else if (verbose) {
        show("  " + text);
      }
    } else if (kind == "Orvcheck" && startsWith(text, "error:")) {
      // What the verification found wrong is worth seeing without --verbose.
      show("  " + text);
    } else if (verbose) {
      show("  " + line);
    }
  }
  endBar();
  return reply;
}

}  // namespace orv::pelorin
