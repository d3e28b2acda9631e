#include "conversation/sse.hpp"

#include "base/utf8.hpp"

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
    if (!waiting_mark_.empty()) {
      marks_.push_back({emitted_ + pending_.size(), std::move(waiting_mark_)});
      waiting_mark_.clear();
    }
    pending_.push_back(c);
  }
  return take(false);
}

void PieceSplitter::mark(std::string emotion) {
  if (emotion.empty()) return;
  waiting_mark_ = std::move(emotion);
}

std::vector<StreamItem> PieceSplitter::finish() {
  pending_space_ = false;
  pending_breaks_ = 0;
  auto out = take(true);
  if (!waiting_mark_.empty()) marks_.push_back({emitted_, std::move(waiting_mark_)});
  waiting_mark_.clear();
  emit_marks_before(emitted_ + 1, out);
  return out;
}

void PieceSplitter::emit_marks_before(size_t end, std::vector<StreamItem>& out) {
  size_t n = 0;
  for (; n < marks_.size() && marks_[n].at < end; ++n) out.push_back({{}, 0, marks_[n].emotion, marks_[n].at});
  marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Emits pieces from the front of `text` (no line feeds in it), which starts at code point
// emitted_ of the reply. While more text may follow (`final` false), a full piece plus one
// character must remain: the character after a cut has to be known, since a space may still come.
void PieceSplitter::cut_pieces(std::u32string& text, bool final, std::vector<StreamItem>& out) {
  auto ok_cut = [&](size_t k) { return text[k - 1] != U' ' && text[k] != U' '; };
  auto emit = [&](size_t cut) {
    emit_marks_before(emitted_ + cut, out);
    std::string piece;
    for (size_t i = 0; i < cut; ++i) piece += utf8::encode(text[i]);
    text.erase(0, cut);
    emitted_ += cut;
    out.push_back({std::move(piece), 0, {}, 0});
  };
  while (!text.empty()) {
    size_t cut = 0;
    for (auto& m : marks_) {
      size_t k = m.at - emitted_;
      if (k > 0 && k <= max_cp_ && ok_cut(k)) cut = k;
      if (k > 0) break;
    }
    if (cut == 0 && text.size() <= max_cp_) {
      if (final) emit(text.size());
      break;
    }
    for (size_t k = max_cp_; k >= 1 && cut == 0; --k)
      if (ok_cut(k)) cut = k;
    for (size_t k = max_cp_ + 1; cut == 0 && k < text.size(); ++k)
      if (ok_cut(k)) cut = k;
    if (cut == 0) {
      if (final) emit(text.size());
      break;
    }
    emit(cut);
  }
}

std::vector<StreamItem> PieceSplitter::take(bool final) {
  std::vector<StreamItem> out;
  // Line feeds enter pending_ only with text after them, so the line before a run is complete.
  for (size_t nl; (nl = pending_.find(U'\n')) != std::u32string::npos;) {
    std::u32string line = pending_.substr(0, nl);
    cut_pieces(line, true, out);
    size_t end = pending_.find_first_not_of(U'\n', nl);
    out.push_back({{}, static_cast<int>(end - nl), {}, 0});
    emitted_ += end - nl;
    pending_.erase(0, end);
  }
  cut_pieces(pending_, final, out);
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
