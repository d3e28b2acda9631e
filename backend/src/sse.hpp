// Framing of the chat stream (text/event-stream): blocks separated by two bare line feeds, each
// with one "event:" line and one "data:" line. A reader trims the ends of data lines and joins
// several data lines of a block with nothing, so reply pieces never begin or end with white
// space and never contain a line break: the reply's line feeds travel as blocks of their own,
// "assistant_line_break" with the number of line feeds as data, between the pieces.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend::sse {

// "event: {event}\ndata: {data}\n\n"; `data` must be one line without white space at its ends.
std::string block(std::string_view event, std::string_view data);

// One step of a streamed reply: a piece of text, or (line_breaks > 0) that many line feeds.
struct StreamItem {
  std::string text;
  int line_breaks = 0;
  bool operator==(const StreamItem&) const = default;
};

// Cuts text that arrives in parts into pieces of at most `max_cp` code points (longer only when
// no cut is possible) that never begin or end with white space. Inside a line every run of white
// space becomes one space; white space around line feeds and at the ends of the whole text is
// dropped; a run of line feeds (a carriage return before one included) becomes one item with
// their number.
class PieceSplitter {
 public:
  explicit PieceSplitter(size_t max_cp = 4) : max_cp_(max_cp < 1 ? 1 : max_cp) {}
  std::vector<StreamItem> push(std::string_view text);
  std::vector<StreamItem> finish();

 private:
  std::vector<StreamItem> take(bool final);
  size_t max_cp_;
  std::u32string pending_;  // U'\n' for each line feed of a run that text follows
  bool started_ = false;    // some text has been seen
  bool pending_space_ = false;
  int pending_breaks_ = 0;
};

std::vector<StreamItem> split_pieces(std::string_view text, size_t max_cp);

}  // namespace nuvolet::backend::sse
