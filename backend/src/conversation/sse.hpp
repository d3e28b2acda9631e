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

// One step of a streamed reply: a piece of text, (line_breaks > 0) that many line feeds, or
// (emotion not empty) the feeling of the reply from code point `at` on.
struct StreamItem {
  std::string text;
  int line_breaks = 0;
  std::string emotion;
  size_t at = 0;
  bool operator==(const StreamItem&) const = default;
};

// Cuts text that arrives in parts into pieces of at most `max_cp` code points (longer only when
// no cut is possible) that never begin or end with white space. Inside a line every run of white
// space becomes one space; white space around line feeds and at the ends of the whole text is
// dropped; a run of line feeds (a carriage return before one included) becomes one item with
// their number.
//
// A mark (a feeling) belongs to the next character of text; its item comes before the piece
// holding that character, and a piece is cut at the mark where the white space rules allow.
// Several marks before one character: the last counts; marks after the last character come at
// the end, at the reply's length.
class PieceSplitter {
 public:
  explicit PieceSplitter(size_t max_cp = 4) : max_cp_(max_cp < 1 ? 1 : max_cp) {}
  std::vector<StreamItem> push(std::string_view text);
  void mark(std::string emotion);
  std::vector<StreamItem> finish();

 private:
  struct Mark {
    size_t at;  // code point of the reply
    std::string emotion;
  };
  std::vector<StreamItem> take(bool final);
  void cut_pieces(std::u32string& text, bool final, std::vector<StreamItem>& out);
  void emit_marks_before(size_t end, std::vector<StreamItem>& out);
  size_t max_cp_;
  std::vector<Mark> marks_;     // placed, not yet handed out
  std::string waiting_mark_;    // waits for the next character
  size_t emitted_ = 0;          // code points handed out (line feeds included)
  std::u32string pending_;  // U'\n' for each line feed of a run that text follows
  bool started_ = false;    // some text has been seen
  bool pending_space_ = false;
  int pending_breaks_ = 0;
};

std::vector<StreamItem> split_pieces(std::string_view text, size_t max_cp);

}  // namespace nuvolet::backend::sse
