// The table of the server's error texts and what pelorin says for each.
#include "client/messages.h"

#include <cstdio>

#include "base/format.h"
#include "base/string.h"

namespace orv::pelorin {

namespace {

enum class Match { Exact, Prefix, Contains };

struct Row {
  Match match;
  const char* text;      // the server's text, or a part of it
  const char* sentence;  // what pelorin says
};

// Checked in order: the first row that matches wins.
const Row kRows[] = {
    {Match::Exact, "Invalid medium!", "the disc in the writer does not suit this burn; for a DVD+RW use --dvd"},
    {Match::Exact, "perhaps a DVD+RW", "the disc in the writer does not suit this burn; for a DVD+RW use --dvd"},
    {Match::Contains, "not recognized as recordable DVD",
     "the disc in the writer is not a writable DVD: put a DVD+RW in, or burn a CD without --dvd"},
    {Match::Prefix, "growisofs failed", "the DVD could not be written: try another disc, or run again with --verbose"},
    {Match::Prefix, "growisofs timeout", "the DVD writer stopped answering: check the disc and try again"},
    {Match::Prefix, ":-[", "the writer reported a write error; the disc is probably spoiled: try another one"},
    {Match::Prefix, ":-(", "the DVD could not be written: check the disc in the writer"},
    {Match::Exact, "session to big", "the upload is larger than the server takes in one session"},
    {Match::Exact, "may not fit", "the data does not fit on the disc in the writer: use a larger disc, --overburn, or split the folder"},
    {Match::Exact, "unknown cdrecord error", "the writer failed without saying why"},
    {Match::Contains, "holds no audio", "a track has no sound in it: check that the file plays, then burn again"},
    {Match::Exact, "error_converting_MP3_to_WAV",
     "the server could not decode an MP3 file: check that it plays, or convert it to WAV"},
    {Match::Exact, "too many users at the same time", "the server's queue is full: try again later"},
    {Match::Contains, "(the maximum) are already connected", "the server is busy: try again later"},
    {Match::Contains, "(the most from one address) are already open",
     "this address already holds as many connections to the server as it may: end one and try again"},
    {Match::Exact, "reservation timeout", "no disc was put into the writer in time: insert a blank disc and burn again"},
    {Match::Contains, "cancelled", "cancelled: nothing was written"},
    {Match::Exact, "Anonymous use is not permitted.", "this server needs a login: use --user NAME"},
    {Match::Exact, "no audio CD support", "this server does not write audio CDs"},
    {Match::Exact, "not supported", "the server does not offer this"},
    {Match::Prefix, "unable to open", "the server cannot open its writer: check that a disc is in it and try again"},
    {Match::Exact, "can't make CD-image", "the server could not make the disc's image: run again with --verbose to see why"},
    {Match::Exact, "mkisofs timeout", "making the image stopped: try again"},
    {Match::Exact, "empty session", "nothing was uploaded to burn"},
    {Match::Prefix, "no master CD", "no master disc was put into the server's CD-ROM drive in time"},
    {Match::Prefix, "server configuration error", "the server is not set up correctly: tell its administrator"},
    {Match::Exact, "filename contains ../", "a name leads out of the disc's folder: rename it"},
    {Match::Exact, "missing or invalid argument", "the server refused a number given to it"},
    {Match::Prefix, "Cannot read first writable address", "the disc in the writer is closed: use a blank disc"},
};

bool matches(const Row& row, const std::string& text) {
  switch (row.match) {
    case Match::Exact: return text == row.text;
    case Match::Prefix: return startsWith(text, row.text);
    case Match::Contains: return text.find(row.text) != std::string::npos;
  }
  return false;
}

}  // namespace

std::string explainError(const std::string& text, const ErrorContext& c) {
  const Row* found = nullptr;
  for (const Row& row : kRows)
    if (matches(row, text)) {
      found = &row;
      break;
    }
  if (!found) return text;
  std::string sentence = found->sentence;
  if (text == "session to big") {
    if (c.uploadSize) sentence += " (" + *c.uploadSize + " uploaded";
    if (c.sessionLimitMB) sentence += std::string(c.uploadSize ? ", " : " (") + format("at most %d MB", *c.sessionLimitMB);
    if (c.uploadSize || c.sessionLimitMB) sentence += ")";
    sentence += ": split the folder and burn it in parts";
  } else if (int track = 0; std::sscanf(text.c_str(), "track %d holds no audio", &track) == 1 && track >= 1 &&
                             static_cast<size_t>(track) <= c.trackNames.size()) {
    sentence = c.trackNames[static_cast<size_t>(track - 1)] + format(" (track %d) has no sound in it: ", track) +
               "check that the file plays, then burn again";
  } else if (text == "unknown cdrecord error") {
    if (c.verbose && !c.toolLines.empty()) {
      sentence += "; its last lines:";
      for (const std::string& l : c.toolLines) sentence += "\n    " + l;
      sentence += "\n ";
    } else if (!c.verbose) {
      sentence += "; run again with --verbose to see the tool's last lines";
    }
  }
  return sentence + " (" + text + ")";
}

}  // namespace orv::pelorin
