// The work of the `pelorin` command on top of the client library: uploading
// local files, folders and tracks into a session, choosing the burn
// options, and following a burn's reply lines as phases and a progress bar.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"

namespace orv::pelorin {

// What `pelorin burn` was asked to do.
struct BurnRequest {
  std::vector<std::string> paths;
  std::optional<std::string> session;  // a named session (needs a login)
  int copies = 1;
  std::optional<int> speed;
  bool joliet = true, rockRidge = true, hfs = false;
  std::optional<std::string> volumeID, bootImage;
  bool multi = false, dao = false, overburn = false, verify = false, laserOff = false, offline = false;
  bool verbose = false;  // show the tools' own lines
  // A DVD+RW instead of a CD: formatted first (format), or written as a
  // new file system (fresh) instead of growing the one on the disc.
  bool dvd = false, format = false, fresh = false;
};

// The option commands for `r`, in the order they are sent after newSession.
std::vector<std::string> optionCommands(const Client& client, const BurnRequest& r);

// How one path goes to the server.
enum class PathKind { Tree, File, WavTrack, Mp3Track, ImageTrack };
PathKind classify(const std::string& path);

// Audio tracks named on the command line with --mp3 or --wav: their kind
// wins over what their names say.
using TrackTypes = std::map<std::string, PathKind>;
PathKind classify(const std::string& path, const TrackTypes& types);

// A track goes up in pieces of at most this many bytes: "putTrack mp3|wav
// N", then "putTrack continue N" for the rest. Each piece waits for its
// reply, so a refused track stops the upload after one piece.
constexpr long long kTrackPiece = 1 << 20;

// Checks that the paths can make one disc: data (files and folders), audio
// tracks, or a single image. Throws Exception with a message for people.
void checkPaths(const std::vector<std::string>& paths, const TrackTypes& types = {});

// Sends every path: folders' contents at the root of the disc with their
// modes and times, files by their names, links as links, tracks as tracks.
// `progress` is told each name as it goes. Throws on the first refusal.
void uploadPaths(Client& client, const std::vector<std::string>& paths,
                 const std::function<void(const std::string&)>& progress, const TrackTypes& types = {});

// Follows the lines of a running burn command until its final line and
// shows them on `out`: phases, the queue rank, a progress bar (on a
// terminal) or plain lines. Returns the final line's reply. `startedText`
// names the tool's work after "cdrecord started" ("blanking" for a blank job).
// The verification's "error:" lines are shown even without `verbose`.
Reply followBurn(Client& client, std::FILE* out, bool terminal, bool verbose,
                 const std::string& startedText = "writing");

// The text of a progress bar line: "label [#####.....]  42%".
std::string progressBar(const std::string& label, int percent, int width = 30);

}  // namespace orv::pelorin
