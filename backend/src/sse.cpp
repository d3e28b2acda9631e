#include "sse.hpp"

#include "utf8.hpp"

namespace nuvolet::backend::sse {

std::string block(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 18);
  out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return out;
}

std::vector<std::string> PieceSplitter::push(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::next(text, pos);
    if (utf8::is_space(c) || c < 0x20 || c == 0x7F) {
      // white space before the first character is dropped; after it, pending_ is never empty
      if (!pending_.empty()) pending_space_ = true;
      continue;
    }
    if (pending_space_) pending_.push_back(U' ');
    pending_space_ = false;
    pending_.push_back(c);
  }
  return take(false);
}

std::vector<std::string> PieceSplitter::finish() {
  pending_space_ = false;
  return take(true);
}

std::vector<std::string> PieceSplitter::take(bool final) {
  std::vector<std::string> out;
  auto ok_cut = [&](size_t k) { return pending_[k - 1] != U' ' && pending_[k] != U' '; };
  auto emit = [&](size_t cut) {
    std::string piece;
    for (size_t i = 0; i < cut; ++i) piece += utf8::encode(pending_[i]);
    pending_.erase(0, cut);
    out.push_back(std::move(piece));
  };
  // While more text may follow, a full piece plus one character must be pending: the character
  // after a cut has to be known, since a space may still come.
  while (!pending_.empty()) {
    if (pending_.size() <= max_cp_) {
      if (final) emit(pending_.size());
      break;
    }
    size_t cut = 0;
    for (size_t k = max_cp_; k >= 1 && cut == 0; --k)
      if (ok_cut(k)) cut = k;
    for (size_t k = max_cp_ + 1; cut == 0 && k < pending_.size(); ++k)
      if (ok_cut(k)) cut = k;
    if (cut == 0) {
      if (final) emit(pending_.size());
      break;
    }
    emit(cut);
  }
  return out;
}

std::vector<std::string> split_pieces(std::string_view text, size_t max_cp) {
  PieceSplitter s(max_cp);
  auto out = s.push(text);
  auto rest = s.finish();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace nuvolet::backend::sse
