#include "sse.hpp"

#include "utf8.hpp"

namespace nuvolet::backend::sse {

std::string block(std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 18);
  out.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return out;
}

std::vector<StreamItem> PieceSplitter::push(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::next(text, pos);
    if (c == U'\n') {
      if (started_) ++pending_breaks_;
      continue;
    }
    if (utf8::is_space(c) || c < 0x20 || c == 0x7F) {
      if (started_) pending_space_ = true;
      continue;
    }
    if (pending_breaks_ > 0) pending_.append(static_cast<size_t>(pending_breaks_), U'\n');
    else if (pending_space_) pending_.push_back(U' ');
    pending_breaks_ = 0;
    pending_space_ = false;
    started_ = true;
    pending_.push_back(c);
  }
  return take(false);
}

std::vector<StreamItem> PieceSplitter::finish() {
  pending_space_ = false;
  pending_breaks_ = 0;
  return take(true);
}

namespace {

// Emits pieces from the front of `text` (no line feeds in it). While more text may follow
// (`final` false), a full piece plus one character must remain: the character after a cut has
// to be known, since a space may still come.
void cut_pieces(std::u32string& text, size_t max_cp, bool final, std::vector<StreamItem>& out) {
  auto ok_cut = [&](size_t k) { return text[k - 1] != U' ' && text[k] != U' '; };
  auto emit = [&](size_t cut) {
    std::string piece;
    for (size_t i = 0; i < cut; ++i) piece += utf8::encode(text[i]);
    text.erase(0, cut);
    out.push_back({std::move(piece), 0});
  };
  while (!text.empty()) {
    if (text.size() <= max_cp) {
      if (final) emit(text.size());
      break;
    }
    size_t cut = 0;
    for (size_t k = max_cp; k >= 1 && cut == 0; --k)
      if (ok_cut(k)) cut = k;
    for (size_t k = max_cp + 1; cut == 0 && k < text.size(); ++k)
      if (ok_cut(k)) cut = k;
    if (cut == 0) {
      if (final) emit(text.size());
      break;
    }
    emit(cut);
  }
}

}  // namespace

std::vector<StreamItem> PieceSplitter::take(bool final) {
  std::vector<StreamItem> out;
  // Line feeds enter pending_ only with text after them, so the line before a run is complete.
  for (size_t nl; (nl = pending_.find(U'\n')) != std::u32string::npos;) {
    std::u32string line = pending_.substr(0, nl);
    cut_pieces(line, max_cp_, true, out);
    size_t end = pending_.find_first_not_of(U'\n', nl);
    out.push_back({{}, static_cast<int>(end - nl)});
    pending_.erase(0, end);
  }
  cut_pieces(pending_, max_cp_, final, out);
  return out;
}

std::vector<StreamItem> split_pieces(std::string_view text, size_t max_cp) {
  PieceSplitter s(max_cp);
  auto out = s.push(text);
  auto rest = s.finish();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace nuvolet::backend::sse
