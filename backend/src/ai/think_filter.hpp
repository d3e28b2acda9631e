// A thinking model's thoughts in the reply's content: some services put "<think>…</think>" at the
// start of the content instead of a reasoning member. The filter takes that block out of text
// that arrives in parts (the tags may be cut anywhere between parts); an opening tag that is never
// closed makes the rest of the content thoughts.
#pragma once
#include <string>
#include <string_view>

namespace nuvolet::backend {

class ThinkFilter {
 public:
  struct Output {
    std::string text;      // reply text, thoughts taken out
    bool started = false;  // a thought block began in this part
    bool ended = false;    // the thought block ended in this part
  };
  Output push(std::string_view part);
  // The end of the content: text held back as a possible opening tag is reply text after all;
  // thoughts never closed stay out.
  Output finish();
  bool thinking() const { return state_ == State::thinking; }
  bool had_thoughts() const { return had_thoughts_; }

 private:
  enum class State { start, thinking, reply };
  State state_ = State::start;
  std::string held_;  // start: leading white space and a prefix of the opening tag; thinking: a prefix of the closing tag
  bool had_thoughts_ = false;
};

}  // namespace nuvolet::backend
