// Framing of the chat stream (text/event-stream): blocks separated by two bare line feeds, each
// with one "event:" line and one "data:" line. A reader trims the ends of data lines and joins
// several data lines of a block with nothing, so reply pieces never begin or end with white
// space and never contain a line break.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nuvolet::backend::sse {

// "event: {event}\ndata: {data}\n\n"; `data` must be one line without white space at its ends.
std::string block(std::string_view event, std::string_view data);

// Cuts text that arrives in parts into pieces of at most `max_cp` code points (longer only when
// no cut is possible) that never begin or end with white space. Every run of white space inside
// the text becomes one space; white space at the ends of the whole text is dropped.
class PieceSplitter {
 public:
  explicit PieceSplitter(size_t max_cp = 4) : max_cp_(max_cp < 1 ? 1 : max_cp) {}
  std::vector<std::string> push(std::string_view text);
  std::vector<std::string> finish();

 private:
  std::vector<std::string> take(bool final);
  size_t max_cp_;
  std::u32string pending_;
  bool pending_space_ = false;
};

std::vector<std::string> split_pieces(std::string_view text, size_t max_cp);

}  // namespace nuvolet::backend::sse
