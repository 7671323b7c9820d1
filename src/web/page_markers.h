// Page templates filled in one pass: a table of markers, each with the
// member function of a page context that makes what takes its place, and
// the fill that replaces every marker of a template left to right. Text a
// producer made is never scanned again for markers, so a user, a host or a
// drive named like a marker is shown as it is; only text that is itself
// template text (a shared part of the pages) is filled with the same table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// How a produced text goes into the page.
enum class MarkerInsert {
  kText,      // as it is: values, sections, anything a peer may have named
  kTemplate,  // as template text: its own markers are filled with the same table
};

// One row of a marker table for pages built with a `Context`.
template <class Context>
struct PageMarker {
  // The marker as it stands in the template ("@VERSION@", "<!-- jobs -->").
  // No marker of a table is the start of another.
  std::string_view text;
  // What replaces the marker; nullopt leaves the marker as it stands.
  // Called at most once per page, at the marker's first occurrence; every
  // later occurrence gets the same text.
  std::optional<std::string> (Context::*produce)();
  MarkerInsert insert = MarkerInsert::kText;
  // Not empty: the marker is replaced only in a template text that also
  // holds this one (the year and month only beside a day, say).
  std::string_view onlyWith = {};
};

// The fill of one page: every marker of `markers` in a template, each
// produced once by `context`. Within a kTemplate insertion the marker that
// inserted it stays as it stands, so no part includes itself.
template <class Context>
class PageFill {
 public:
  PageFill(std::span<const PageMarker<Context>> markers, Context& context)
      : markers_(markers), context_(context), states_(markers.size(), State::kNew), made_(markers.size()) {
    for (const PageMarker<Context>& m : markers_) {
      if (!m.text.empty()) starts_[static_cast<unsigned char>(m.text[0])] = true;
    }
  }
  PageFill(const PageFill&) = delete;
  PageFill& operator=(const PageFill&) = delete;

  std::string fill(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    fillInto(text, out);
    return out;
  }

 private:
  enum class State : uint8_t { kNew, kBusy, kDone };

  // The marker that starts at `at` of `text`, or npos.
  size_t markerAt(std::string_view text, size_t at) const {
    for (size_t i = 0; i < markers_.size(); ++i) {
      std::string_view m = markers_[i].text;
      // Most candidates differ in the first two bytes ("<td" against "<time/>").
      if (m.empty() || m[0] != text[at] || m.size() > text.size() - at) continue;
      if (m.size() > 1 && m[1] != text[at + 1]) continue;
      if (text.compare(at, m.size(), m) == 0) return i;
    }
    return std::string_view::npos;
  }

  // What marker `i` becomes; nullopt while it is being made (a part that
  // holds its own marker) or when its producer leaves it.
  const std::optional<std::string>* replacement(size_t i) {
    if (states_[i] == State::kBusy) return nullptr;
    if (states_[i] == State::kNew) {
      states_[i] = State::kBusy;
      std::optional<std::string> made = (context_.*markers_[i].produce)();
      if (made && markers_[i].insert == MarkerInsert::kTemplate) made = fill(*made);
      made_[i] = std::move(made);
      states_[i] = State::kDone;
    }
    return &made_[i];
  }

  void fillInto(std::string_view text, std::string& out) {
    // Whether `text` holds each onlyWith marker: -1 not yet asked.
    std::vector<int8_t> holds;
    size_t copied = 0;
    for (size_t at = 0; at < text.size(); ++at) {
      if (!starts_[static_cast<unsigned char>(text[at])]) continue;
      const size_t i = markerAt(text, at);
      if (i == std::string_view::npos) continue;
      const PageMarker<Context>& m = markers_[i];
      if (!m.onlyWith.empty()) {
        if (holds.empty()) holds.assign(markers_.size(), -1);
        if (holds[i] < 0) holds[i] = text.find(m.onlyWith) != std::string_view::npos;
        if (!holds[i]) continue;
      }
      const std::optional<std::string>* made = replacement(i);
      if (!made || !*made) continue;
      out.append(text.substr(copied, at - copied));
      out.append(**made);
      at += m.text.size() - 1;
      copied = at + 1;
    }
    out.append(text.substr(copied));
  }

  std::span<const PageMarker<Context>> markers_;
  Context& context_;
  std::vector<State> states_;
  std::vector<std::optional<std::string>> made_;
  std::array<bool, 256> starts_{};  // bytes that start a marker
};

}  // namespace orv
