/*
 * Composes a reply from fixed Chinese lines, chosen by keywords in the message and by a seed. The
 * profile gives a persona, and Composer::compose() runs an ordered list of checks whose first hit
 * decides the body, the feeling and a Kind. compose_offline_turn() then uses the Kind, the tone
 * and the body's length to add an opening interjection or a closing line, and tries again with a
 * shifted seed when the result equals the companion's last reply. The seed is the only source of
 * variation, so equal input gives an equal reply.
 */
#include "conversation/offline_companion.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <vector>

#include "memory/text_search.hpp"
#include "base/utf8.hpp"

namespace nuvolet::backend {

namespace {

// The companion's voice: it selects openers and closing lines and changes some bodies. Gentle
// applies when no personality tag is recognised.
enum class Tone { Gentle, Quiet, Lively, Rational, Healing };

struct Persona {
  std::string name;
  Tone tone = Tone::Gentle;
  std::string mode;     // work, daily, quiet, sleep
  std::string address;  // "" when the user gave no name
};

Persona persona_of(const ReplyInput& in) {
  const ReplyProfile& profile = in.context.profile;
  Persona p;
  p.name = profile.name;
  // The first recognised tag in the profile's order wins, so "元气" followed by "安静" gives Lively;
  // unknown tags are passed over.
  for (auto& tag : profile.personality_tags) {
    if (tag == "温柔") { p.tone = Tone::Gentle; break; }
    if (tag == "安静") { p.tone = Tone::Quiet; break; }
    if (tag == "元气") { p.tone = Tone::Lively; break; }
    if (tag == "理性") { p.tone = Tone::Rational; break; }
    if (tag == "治愈") { p.tone = Tone::Healing; break; }
  }
  p.mode = profile.interaction_mode;
  // "你" is no name of its own; kept as an address it would open lines with "你，".
  p.address = profile.user_address == "你" ? "" : profile.user_address;
  return p;
}

// The name in "叫我{name}" (up to punctuation or a closing particle), or "".
std::string name_after_call_me(std::string_view text) {
  size_t at = text.find("叫我");
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + std::string_view("叫我").size());
  static const std::array<std::string_view, 22> stops = {"，", "。", "！", "？", ",", ".", "!", "?", "吧", "呀",
                                                         "啊", "哦", "哈", "就", "好", "～", "~", " ", "、", "；",
                                                         "\n", "嘛"};
  // A stop that does not occur yields npos, the largest size_t, so std::min ignores it. "叫我小明吧" is
  // cut at "吧" and gives "小明".
  size_t end = rest.size();
  for (auto s : stops) end = std::min(end, rest.find(s));
  std::string name = utf8::trim(rest.substr(0, end));
  // Anything longer than ten code points is taken as a sentence and not as a name, and the message
  // goes on to the other checks.
  if (name.empty() || utf8::length(name) > 10) return {};
  return name;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Bytes of multi-byte UTF-8 characters lie outside A to Z, so Chinese text passes through
// unchanged.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` cannot loop
  // forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Picks one of the lines with the seed; `salt` keeps choices of different slots independent.
template <size_t N>
std::string pick(const std::array<const char*, N>& lines, uint64_t seed, uint64_t salt) {
  // Unsigned arithmetic wraps, which is well defined. The shift then folds high bits into the low
  // ones before the modulo. The same seed, salt and number of lines pick the same index, so adding
  // a line to a list changes which one a seed selects.
  uint64_t h = (seed ^ (salt * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 31;
  return lines[h % N];
}

// "你" for the text "我…": how a remembered fact is said back to the user.
std::string as_said_back(std::string_view fact) {
  std::string f = utf8::trim(fact);
  // Strips closing marks one by one. The Chinese marks are 3 bytes long in UTF-8 and the ASCII
  // ones 1; the last byte of a Chinese mark can never equal '!' or '.', so back() tells them
  // apart.
  while (!f.empty() && (f.ends_with("。") || f.ends_with("！") || f.ends_with("!") || f.ends_with(".")))
    f.erase(f.size() - (f.back() == '!' || f.back() == '.' ? 1 : 3));
  f = utf8::truncate(f, 24);
  // "我" takes 3 bytes. "我养了一只猫。" becomes "你养了一只猫", while "猫叫团子" is quoted as "你说过「猫叫团子」".
  if (f.starts_with("我")) return "你" + f.substr(3);
  return "你说过「" + f + "」";
}

// Two-character terms too common to tie two messages to one topic.
bool is_common_term(const std::string& t) {
  static const std::set<std::string> common = {
      "今天", "明天", "昨天", "最近", "喜欢", "时候", "现在", "觉得", "知道", "什么", "怎么", "因为", "所以", "但是",
      "可是", "然后", "已经", "一下", "一起", "还是", "真的", "有点", "感觉", "今年", "一点", "东西", "事情", "问题",
      "好难", "好累", "准备", "一个", "这个", "那个", "哈哈", "嗯嗯", "晚上", "早上", "中午", "下午"};
  if (common.count(t)) return true;
  // A term containing one of these anywhere is refused: "看书" ties nothing together because of "看",
  // while "钢琴" can.
  static const char* const particles[] = {"我", "你", "他", "她", "它", "的", "了", "是", "在", "好", "很", "也", "都",
                                          "就", "还", "又", "吗", "呢", "啊", "吧", "和", "有", "不", "这", "那", "个",
                                          "一", "要", "会", "去", "说", "看", "到", "想", "得", "着", "过", "呀", "么"};
  for (const char* p : particles)
    if (t.find(p) != std::string::npos) return true;
  return false;
}

// A remembered fact or earlier message that shares a topic word with the message, said back.
std::string related_memory(const ReplyInput& in) {
  auto words = search::terms(in.message);
  std::set<std::string> mine(words.begin(), words.end());
  auto shares = [&](const std::string& text) {
    // A topic word must occur in both texts, have at least two code points and not be a common
    // term.
    for (auto& t : search::terms(text))
      if (mine.count(t) && utf8::length(t) >= 2 && !is_common_term(t)) return true;
    return false;
  };
  // Compared with the candidates below, so the message just sent is not said back as something
  // remembered.
  std::string msg = utf8::trim(in.message);
  for (auto& m : in.recall.memories)
    if (m.content != msg && shares(m.content)) return as_said_back(m.content);
  // Facts about how to address the user are skipped; the name is already handled by the persona.
  for (auto& f : in.context.facts)
    if (f != msg && shares(f) && f.find("叫我") == std::string::npos) return as_said_back(f);
  for (auto& m : in.recall.messages) {
    if (m.role != "user" || utf8::trim(m.content) == msg) continue;
    // Messages still in the current conversation are skipped, so "你之前提过" points to something
    // further back.
    bool recent = std::any_of(in.context.recent.begin(), in.context.recent.end(),
                              [&](const ChatMessage& r) { return r.content == m.content; });
    if (!recent && shares(m.content)) return "你之前提过「" + utf8::truncate(utf8::trim(m.content), 20) + "」";
  }
  // An empty result makes with_memory() in compose() leave the body as it is.
  return {};
}

// Each range includes its start and excludes its end: 11 is already "中午", and 23 to 4 is "深夜".
// greeting() compares against these exact words.
std::string time_word(int hour) {
  if (hour >= 5 && hour < 11) return "早上";
  if (hour >= 11 && hour < 14) return "中午";
  if (hour >= 14 && hour < 18) return "下午";
  if (hour >= 18 && hour < 23) return "晚上";
  return "深夜";
}

std::string opener(Tone t, uint64_t seed) {
  // The empty entries let some seeds go without an interjection: a Lively reply has none in one of
  // four choices. All tones can share one salt, since only one branch runs.
  switch (t) {
    case Tone::Lively: return pick(std::array{"嘿嘿，", "哇，", "好耶，", ""}, seed, 11);
    case Tone::Healing: return pick(std::array{"嗯嗯，", ""}, seed, 11);
    case Tone::Rational: return pick(std::array{"嗯，", "", "明白，"}, seed, 11);
    case Tone::Quiet: return "";
    case Tone::Gentle: return pick(std::array{"嗯，", ""}, seed, 11);
  }
  return "";
}

std::string mode_closer(const Persona& p, uint64_t seed) {
  // A quiet tone or a quiet mode alone is enough to suppress the closing line.
  if (p.tone == Tone::Quiet || p.mode == "quiet") return "";
  if (p.mode == "work")
    return pick(std::array{"忙完这一段记得起来活动一下。", "需要的话，我陪你把接下来的事排一排。", "我就在旁边陪你专心做事。"},
                seed, 21);
  if (p.mode == "sleep")
    return pick(std::array{"夜深了，聊完就早点休息吧。", "慢慢说，我陪你到睡着为止。", "放松一点，今天已经很棒了。"}, seed,
                21);
  // Serves "daily" and also every mode not named above, an empty one included.
  return pick(std::array{"今天还有什么想跟我分享的吗？", "我一直在这儿听你说。", "有什么新鲜事也要告诉我哦。"}, seed, 21);
}

std::string tone_closer(Tone t, uint64_t seed) {
  switch (t) {
    case Tone::Lively: return pick(std::array{"我给你加油！", "冲呀！", "我们一起努力吧！"}, seed, 31);
    case Tone::Healing: return pick(std::array{"你已经做得很好啦。", "记得对自己温柔一点。", "有我在呢。"}, seed, 31);
    case Tone::Rational: return pick(std::array{"一步一步来就好。", "先抓住最要紧的那一件。", "想清楚了就不慌了。"}, seed, 31);
    case Tone::Quiet: return "";
    case Tone::Gentle: return pick(std::array{"慢慢来就好。", "我会一直陪着你的。", "别太勉强自己哦。"}, seed, 31);
  }
  return "";
}

std::string with_address(const Persona& p, const std::string& line) {
  return p.address.empty() ? line : p.address + "，" + line;
}

// What a reply does decides which closing line may follow it.
enum class Kind { Care, Cheer, Chat, Final };

// One attempt at a reply. It is filled by aggregate initialisation, so the order of the members up
// to `seed` must match the list in compose_offline_turn(). `in` is a reference, so the input has
// to outlive the composer.
struct Composer {
  const ReplyInput& in;
  Persona p;
  std::string text;   // message, trimmed
  std::string lower;  // ASCII lower case
  uint64_t seed;

  std::string greeting() {
    std::string when = time_word(in.local_hour);
    std::string line;
    // The words must stay the same as those in time_word(); one that matches no branch gets the
    // late-night lines.
    if (when == "早上") line = pick(std::array{"早呀！今天也一起慢慢开始吧。", "早上好～睡得还好吗？"}, seed, 1);
    else if (when == "中午") line = pick(std::array{"中午好！吃过午饭了吗？", "中午好呀，记得歇一会儿。"}, seed, 1);
    else if (when == "下午") line = pick(std::array{"下午好！今天过得怎么样？", "下午好呀，要不要喝口水再继续？"}, seed, 1);
    else if (when == "晚上") line = pick(std::array{"晚上好！今天辛苦啦。", "晚上好呀，今天过得还顺利吗？"}, seed, 1);
    else line = pick(std::array{"这么晚还没睡呀？", "夜深啦，我还在这儿陪着你。"}, seed, 1);
    std::string intro = p.tone == Tone::Lively ? "我是" + p.name + "，随时待命！" : "";
    return with_address(p, line) + intro;
  }

  std::string identity() {
    std::string tags;
    for (auto& t : in.context.profile.personality_tags) tags += (tags.empty() ? "" : "、") + t;
    std::string line = "我是" + p.name + "，你的桌面伙伴。";
    if (!tags.empty()) line += "大家说我性格" + tags + "，";
    else line += "平时";
    // An empty mode counts as daily; mode_label() hands back a mode without a label unchanged.
    line += "现在是你的" + mode_label(p.mode.empty() ? "daily" : p.mode) + "，有什么都可以跟我说。";
    return line;
  }

  std::string remember(const std::vector<std::string>& facts) {
    std::string joined;
    for (auto& fact : facts) {
      std::string f = fact;
      while (!f.empty() && (f.ends_with("。") || f.ends_with("！"))) f.erase(f.size() - 3);
      // Turns the user's own sentence around: "我对花生过敏。" is confirmed as "你对花生过敏".
      if (f.starts_with("我")) f = "你" + f.substr(3);
      joined += (joined.empty() ? "" : "；") + f;
    }
    // The limit of 40 applies to the joined facts, not to each one; the full stop is added after
    // the cut.
    std::string line = pick(std::array{"好，我记下了：", "收到，我会记住：", "嗯，记好啦："}, seed, 2) + utf8::truncate(joined, 40) + "。";
    return line + (p.tone == Tone::Lively ? "交给我吧！" : "以后我会记着的。");
  }

  // Repeats the name just given and not `p.address`, which still comes from the profile as it was
  // sent.
  std::string call_me(const std::string& name) {
    return pick(std::array{"好呀，以后我就叫你", "没问题，那我以后叫你"}, seed, 3) + name + "啦。" +
           (p.tone == Tone::Quiet ? "" : name + "，请多关照～");
  }

  // Two or more facts come as a list, one per line.
  std::string recall_facts() {
    std::vector<std::string> facts;
    auto add = [&](const std::string& content) {
      std::string said = as_said_back(content);
      // Duplicates are compared in their said-back form, so "我养猫" and "我养猫。" count once. At most
      // three are kept, and the facts of the context go in before the recalled memories.
      if (facts.size() < 3 && std::find(facts.begin(), facts.end(), said) == facts.end()) facts.push_back(said);
    };
    for (auto& f : in.context.facts) add(f);
    for (auto& m : in.recall.memories)
      if (m.content.find("叫我") == std::string::npos) add(m.content);
    // With nothing to list, the form of address is mentioned if known, and the user is invited to
    // tell more.
    if (facts.empty()) {
      std::string who = p.address.empty() ? "" : "我记得要叫你" + p.address + "。";
      return "当然记得你呀。" + who + "不过你还没怎么跟我说过自己的事，多讲讲吧？";
    }
    if (facts.size() == 1) return with_address(p, "当然记得。") + "我记得" + facts[0] + "。";
    std::string list = with_address(p, "当然记得，") + "我记得这些：";
    for (size_t i = 0; i < facts.size(); ++i) list += "\n" + std::to_string(i + 1) + ". " + facts[i];
    return list;
  }

  std::string comfort() {
    std::string line;
    // The order settles mixed messages: "压力大，好累" gets the lines about tiredness. Words that
    // compose() accepts but that are not tested here, such as "难过", reach the general lines.
    if (has_any(text, {"累", "疲惫", "困"}))
      line = pick(std::array{"辛苦啦，累了就先停一停，喝口水、伸个懒腰再继续。", "听起来今天消耗挺大的，先让自己歇一会儿吧。"}, seed, 4);
    else if (has_any(text, {"焦虑", "压力", "紧张"}))
      line = pick(std::array{"压力大的时候，先深呼吸三次，我们把事情一件一件拆开来看。", "紧张是因为你很在乎，这很正常。"}, seed, 4);
    else
      line = pick(std::array{"听到你这么说，我有点心疼。愿意的话，跟我说说发生了什么？", "不开心的时候不用硬撑，我在这儿听你说。"}, seed, 4);
    std::string head = p.tone == Tone::Healing ? "抱抱你，" : "";
    return head + with_address(p, line);
  }

  std::string celebrate() {
    std::string line = pick(std::array{"太好啦！我也跟着开心起来了。", "真为你高兴！这份好心情要好好收着。", "好棒呀！快跟我说说细节～"}, seed, 5);
    return with_address(p, line);
  }

  std::string food() {
    if (has_any(text, {"饿"})) return with_address(p, pick(std::array{"饿了就先去吃点东西吧，别饿着肚子硬撑。", "肚子在抗议啦，快去吃点好吃的。"}, seed, 6));
    return with_address(p, pick(std::array{"按时吃饭很重要哦，今天想吃点什么？", "吃饱了才有力气，记得好好吃饭。"}, seed, 6));
  }

  std::string likes() {
    // Dislike is looked for first, so a message with both phrases is answered by what is disliked.
    bool dislike = text.find("我不喜欢") != std::string::npos;
    std::string_view marker = dislike ? "我不喜欢" : "我喜欢";
    // The result of find() is used unchecked: compose() calls this only after finding one of the
    // two markers.
    std::string thing = text.substr(text.find(marker) + marker.size());
    static const std::array<std::string_view, 8> stops = {"，", "。", "！", "？", ",", ".", "!", "?"};
    size_t end = thing.size();
    for (auto s : stops) end = std::min(end, thing.find(s));
    // The thing runs from the marker to the first stop: "我喜欢猫，也喜欢狗" gives "猫". Nothing left, as in
    // "我喜欢！", leads to the general line below.
    thing = utf8::truncate(utf8::trim(thing.substr(0, end)), 12);
    if (thing.empty()) return with_address(p, "嗯嗯，我记住你的喜好啦。");
    if (dislike) return "好，我记住了，你不太喜欢" + thing + "，以后我会留意的。";
    // The two halves use different salts, so either beginning can meet either ending.
    return pick(std::array{"原来你喜欢", "我记住啦，你喜欢"}, seed, 7) + thing + "！" +
           pick(std::array{"下次多跟我讲讲吧。", "它哪里最吸引你呀？"}, seed, 8);
  }

  std::string work() {
    std::string line;
    // The narrower subjects come before the general work lines. This test reads `lower`, so "Bug"
    // matches as well.
    if (has_any(lower, {"bug", "报错", "代码", "debug"}))
      line = pick(std::array{"遇到 bug 先别急，把报错信息和最近改动对一对，往往就能找到线索。", "调试最磨人了，要不要先把问题讲给我听？讲着讲着说不定就想通了。"}, seed, 9);
    else if (has_any(text, {"考试", "复习", "论文", "作业", "学习", "考研", "数学", "英语"}))
      line = pick(std::array{"学习累了就休息十分钟，记得比硬撑更重要。", "一点一点来，今天能搞定一小块就很好了。"}, seed, 9);
    else if (has_any(text, {"面试"}))
      line = pick(std::array{"面试前把想讲的经历先理一遍，你一定可以的。", "紧张很正常，把它当成一次聊天就好。"}, seed, 9);
    else
      line = pick(std::array{"工作的事一件件来，先做最要紧的那件。", "辛苦啦，有我陪你一起扛。", "要不要把手上的事列个小清单？我陪你一起过一遍。"}, seed, 9);
    return with_address(p, line);
  }

  std::string goodnight() {
    return with_address(p, pick(std::array{"晚安，今天辛苦啦，做个好梦。", "去睡吧，明天见～我会在这儿等你。", "早点休息，把烦恼都留给明天。"}, seed, 10));
  }

  std::string bye() {
    return with_address(p, pick(std::array{"好呀，去忙吧，我等你回来。", "拜拜～想我了随时来找我。"}, seed, 12));
  }

  std::string thanks() {
    return pick(std::array{"不客气呀，能帮上你我就很开心。", "跟我还客气什么～", "嘿嘿，随时都可以找我。"}, seed, 13);
  }

  std::string weather() {
    return with_address(p, pick(std::array{"天气变化的时候要照顾好自己，出门前看看温度再决定穿什么。", "不管外面是晴是雨，我这儿一直是好天气～"}, seed, 14));
  }

  std::string question() {
    return with_address(p, pick(std::array{"这个问题我现在没法去查资料，不过我们可以一起想想：你最想弄明白的是哪一部分？",
                                            "好问题！我说说我的想法，也想听听你是怎么看的。",
                                            "让我想想……你先说说你的猜测？我们一起把它理清楚。"},
                                 seed, 15));
  }

  std::string acknowledge() {
    // `recent` no longer ends with the message being answered, so its last entry can be the
    // companion's question that a short "嗯" replies to.
    bool after_question = !in.context.recent.empty() && in.context.recent.back().role == "assistant" &&
                          (in.context.recent.back().content.ends_with("？") || in.context.recent.back().content.ends_with("?"));
    if (after_question) return pick(std::array{"嗯嗯，那你慢慢说，我听着。", "好，我在听～"}, seed, 16);
    return pick(std::array{"嗯嗯，我在呢。", "好哒～", "嗯，我一直都在，想说什么随时说。"}, seed, 16);
  }

  std::string reflect() {
    if (utf8::length(text) <= 12)
      return pick(std::array{"听起来挺有意思的，能多跟我讲讲吗？", "我在听呢，后来怎么样了？", "是这样呀，那你当时是什么心情？"}, seed, 18);
    return pick(std::array{"我认真听完啦，你最在意的是哪一点呢？", "嗯，我大概明白你的意思了，能再多讲一点吗？", "原来是这样。想继续说的话，我一直在听。"}, seed, 18);
  }

  std::string current_work() {
    std::string thing;
    // The order of this list decides, not the position in the text. "最近在准备考研，好忙" matches the first
    // marker and yields "考研".
    for (std::string_view marker : {"最近在准备", "最近在做", "这周在做", "最近在忙", "正在准备", "正在做"}) {
      size_t at = text.find(marker);
      if (at == std::string::npos) continue;
      thing = text.substr(at + marker.size());
      static const std::array<std::string_view, 8> stops = {"，", "。", "！", "？", ",", ".", "!", "?"};
      size_t end = thing.size();
      for (auto st : stops) end = std::min(end, thing.find(st));
      thing = utf8::truncate(utf8::trim(thing.substr(0, end)), 12);
      break;
    }
    // Covers both no marker found and a marker with nothing behind it.
    if (thing.empty()) thing = "这件事";
    // Here pick() serves as a coin toss: the empty entry selects the form that asks about
    // progress, the other one the form that offers support.
    return with_address(p, pick(std::array{"", "原来你在忙"}, seed, 19) == "" ? thing + "一定花了不少心思吧，进展怎么样？"
                                                                          : "原来你在忙" + thing + "，辛苦啦，有需要随时叫我。");
  }

  std::string share() {
    return with_address(p, pick(std::array{"听起来好惬意呀，真想和你一起去看看～", "好棒的一天！拍照了吗？下次也讲给我听。",
                                            "光是听你说，我都觉得心情变好了。"},
                                 seed, 20));
  }

  std::string feeling = "neutral";  // of the composed reply
  // Records the feeling and passes the reply through, so each return in compose() states both in
  // one expression.
  std::pair<std::string, Kind> felt(const char* f, std::pair<std::string, Kind> reply) {
    feeling = f;
    return reply;
  }

  // The first matching check wins, so their order is part of the behaviour: "谢谢，我好累" is answered
  // as thanks because that check comes before the one for sadness. Requests to remember, names and
  // questions about memory come first of all.
  std::pair<std::string, Kind> compose() {
    if (!in.context.asked_to_keep.empty()) return felt("joy", {remember(in.context.asked_to_keep), Kind::Final});
    if (std::string n = name_after_call_me(text); !n.empty()) return felt("shy", {call_me(n), Kind::Final});
    if (has_any(text, {"记得我", "还记得", "我叫什么", "你记得", "我是谁", "记住了什么", "记得什么"}))
      return felt("thinking", {recall_facts(), Kind::Final});
    if (has_any(text, {"你是谁", "你叫什么", "你的名字", "介绍一下你"})) return felt("shy", {identity(), Kind::Final});
    size_t len = utf8::length(text);
    // Greetings count only in messages of up to eight code points. "你好，我今天面试没通过" has eleven, so it
    // moves on and is answered for "面试".
    bool short_msg = len <= 8;
    if (has_any(text, {"晚安", "睡了", "去睡", "睡觉了"})) return felt("neutral", {goodnight(), Kind::Final});
    if (has_any(text, {"拜拜", "再见", "回头聊", "先走了"}) || lower == "bye") return felt("neutral", {bye(), Kind::Final});
    if (has_any(text, {"谢谢", "感谢", "多谢"}) || has_any(lower, {"thank"})) return felt("shy", {thanks(), Kind::Final});
    if (short_msg && (has_any(text, {"你好", "您好", "嗨", "哈喽", "在吗", "早上好", "早安", "午安", "晚上好", "下午好", "早呀"}) ||
                      has_any(lower, {"hello", "hi"})))
      return felt("joy", {greeting(), Kind::Chat});
    // Looked up only here, because none of the checks above uses it and it has to split many texts
    // into terms.
    std::string memory = related_memory(in);
    // The "我记得" put in front is also in the list of opening words in compose_offline_turn(), so
    // such a body gets no interjection.
    auto with_memory = [&](std::string body, Kind kind) {
      if (memory.empty()) return std::pair{body, kind};
      return std::pair{"我记得" + memory + "。" + body, kind};
    };
    // Tested before the happy words: "考试通过了，可是好累" is comforted, not celebrated.
    if (has_any(text, {"累", "疲惫", "好烦", "烦死", "难过", "伤心", "焦虑", "压力", "崩溃", "不开心", "郁闷", "失落", "委屈", "哭", "紧张", "好困"}))
      return felt("sad", with_memory(comfort(), Kind::Care));
    if (has_any(text, {"开心", "高兴", "太好了", "成功", "搞定", "通过了", "好消息", "哈哈", "中奖"}))
      return felt("joy", with_memory(celebrate(), Kind::Cheer));
    if (has_any(text, {"我喜欢", "我不喜欢"})) return felt(text.find("我不喜欢") == std::string::npos ? "joy" : "neutral", {likes(), Kind::Chat});
    // Stands before the work words, so "最近在准备考试" is answered by naming the exam and not with a
    // general study tip.
    if (has_any(text, {"最近在准备", "最近在做", "这周在做", "最近在忙", "正在准备"})) return felt("thinking", {current_work(), Kind::Care});
    if (has_any(text, {"饿", "吃饭", "午饭", "晚饭", "早饭", "好吃", "外卖", "吃什么"})) return felt("neutral", {food(), Kind::Final});
    if (has_any(text, {"工作", "加班", "代码", "项目", "开会", "需求", "论文", "考试", "复习", "学习", "作业", "面试", "报错", "考研", "上班"}) ||
        has_any(lower, {"bug", "deadline", "ddl"}))
      return felt("thinking", with_memory(work(), Kind::Care));
    if (has_any(text, {"天气", "下雨", "好热", "好冷", "降温"})) return felt("neutral", {weather(), Kind::Chat});
    if (has_any(text, {"散步", "公园", "旅游", "旅行", "电影", "逛街", "出去玩", "好看", "漂亮", "风景", "看到"}))
      return felt("joy", with_memory(share(), Kind::Chat));
    // Very short messages are acknowledged only after the keyword checks, so "好累" still gets
    // comfort.
    if (len <= 3) return felt("neutral", {acknowledge(), Kind::Final});
    // Question words are broad and therefore come late: "今天吃什么？" has already been answered as
    // food.
    if (text.ends_with("？") || text.ends_with("?") || has_any(text, {"吗", "怎么", "为什么", "什么", "如何", "能不能", "哪"}))
      return felt("thinking", with_memory(question(), Kind::Chat));
    return felt("neutral", with_memory(reflect(), Kind::Chat));
  }
};

}  // namespace

OfflineReply compose_offline_turn(const ReplyInput& in) {
  // Searches from the newest message backwards; it stays empty when the companion has not spoken
  // yet.
  std::string last_reply;
  for (auto it = in.context.recent.rbegin(); it != in.context.recent.rend(); ++it)
    if (it->role == "assistant") { last_reply = it->content; break; }
  std::string text = utf8::trim(in.message);
  // The first attempt uses the seed itself and the next ones shift it, which gives each pick() a
  // new chance to choose differently.
  for (uint64_t attempt = 0; attempt < 4; ++attempt) {
    Composer c{in, persona_of(in), text, lower_ascii(text), in.seed + attempt * 7919};
    auto [body, kind] = c.compose();
    // An interjection opens the reply unless the body already starts with one.
    bool opens_itself = false;
    // These are beginnings of the lines above and of with_memory(). A new line that opens with
    // another interjection needs its word here, or an opener may be put before it.
    for (std::string_view w : {"好", "嗯", "哇", "嘿", "收到", "没问题", "当然", "原来", "抱抱", "不客气", "跟我", "我记得", "听起来", "晚安", "拜拜", "去睡"})
      if (body.starts_with(w)) opens_itself = true;
    std::string reply = (opens_itself || kind == Kind::Final ? "" : opener(c.p.tone, c.seed)) + body;
    // A short body gets a closing line that suits what it does, in the companion's voice and mode.
    if (utf8::length(body) < 30) {
      // Only the body was measured, so the opener does not count toward the 30. Care gets a line
      // in the companion's tone, Cheer only from a Lively one, and Chat a mode line for about half
      // of the seeds, unless the body ends with a question the user should answer.
      std::string closer;
      if (kind == Kind::Care) closer = tone_closer(c.p.tone, c.seed);
      else if (kind == Kind::Cheer && c.p.tone == Tone::Lively) closer = tone_closer(c.p.tone, c.seed);
      else if (kind == Kind::Chat && (c.seed >> 3) % 2 == 0 && !body.ends_with("？")) closer = mode_closer(c.p, c.seed);
      if (!closer.empty() && reply.find(closer) == std::string::npos) reply += closer;
    }
    // Done after opener and closer are attached, so they change too, and before the comparison, so
    // the text is compared in the form in which it would be sent.
    if (c.p.tone == Tone::Lively) reply = replace_all(reply, "。", "！");
    reply = utf8::trim(reply);
    if (reply != last_reply) return {reply, c.feeling};
  }
  // Reached when all four attempts equalled the last reply, as happens with bodies that have no
  // alternatives, such as identity().
  return {utf8::trim(in.message).empty() ? "我在呢。" : "嗯嗯，我在听。", "neutral"};
}

std::string compose_offline_reply(const ReplyInput& in) { return compose_offline_turn(in).text; }

}  // namespace nuvolet::backend
