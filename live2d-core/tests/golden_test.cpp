// Golden figures: for each sample model, the reference results of many
// parameter/part-opacity inputs. Every case must be reproduced by one update().
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "l2d/core.hpp"
#include "test_support.hpp"

namespace l2d::test {
namespace {

using json = nlohmann::json;

// Golden sets: the first cases of four models, and more random seeds of five.
// Cases of a set with per_case are tests of their own; every set's cases also
// run in sequence per model (GoldenModel.AllCasesInSequence), which names each
// failing case. The large sets run only that way: a test process parses a
// whole file.
struct GoldenSet {
  const char* dir;  // below the golden folder ("" for the first set)
  std::vector<std::string> models;
  bool per_case;
};
// The directory is joined to the model name as plain text, so a non-empty one must end in a slash:
// "more/" and "Mao" give the key "more/Mao", which GoldenModel::SetUp splits again at that slash.
const GoldenSet kSets[] = {
    {"", {"Mao", "Hiyori", "Haru", "Rice"}, true},
    {"more/", {"Mao", "Hiyori", "Haru", "Rice", "Natori"}, false},
};

// Both tolerances are absolute: a vertex coordinate of 0.5 matches 0.50005 but not 0.5002.
constexpr double kPositionTolerance = 1e-4;
constexpr double kValueTolerance = 1e-5;

struct Golden {
  json doc;
  std::vector<uint8_t> moc;
};

// Parsed golden files, loaded once per process (nullptr when missing).
const Golden* golden(const std::string& dir, const std::string& model) {
  // A failed lookup is cached too, as a null pointer, so a missing file is not opened again for
  // each test. The map owns the objects until the process ends, which is why callers can hold the
  // plain pointer returned.
  static std::map<std::string, std::unique_ptr<Golden>> cache;
  const std::string key = dir + model;
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();
  std::unique_ptr<Golden> g;
  auto text = read_gzip(golden_dir() + "/" + key + ".json.gz");
  auto moc = sample_moc(model);
  if (text && moc) {
    g = std::make_unique<Golden>();
    // With exceptions turned off, malformed text yields a discarded value; the check below turns
    // it into nullptr, the same answer as for a missing file.
    g->doc = json::parse(*text, nullptr, false);
    g->moc = std::move(*moc);
    if (g->doc.is_discarded()) g.reset();
  }
  return (cache[key] = std::move(g)).get();
}

// Collects mismatches of one field: count, worst error, where.
class FieldCheck {
 public:
  FieldCheck(std::string name, double tolerance) : name_(std::move(name)), tol_(tolerance) {}
  void check(double expected, double actual, const std::string& where) {
    const double err = std::fabs(expected - actual);
    // Written as a negated <= so that a NaN error counts as a mismatch; err > tol_ would let it
    // pass. Two equal infinities also fail, as their difference is NaN. With a tolerance of 0,
    // used for flags and orders, the values must be equal.
    if (!(err <= tol_)) {
      // The first mismatch fills in the detail, later ones replace it when they are worse or NaN.
      // With a tolerance of 0.1, errors of 0.2, 0.5 and 0.3 report 3 mismatches, worst 0.5, at the
      // place of the second.
      if (bad_ == 0 || err > worst_ || std::isnan(err)) {
        worst_ = std::isnan(err) ? INFINITY : err;
        detail_ = where + " expected " + std::to_string(expected) + " got " + std::to_string(actual);
      }
      ++bad_;
    }
    // Updated for matching values as well, so a passing field still tells how near it came to its
    // tolerance; worst_ stays 0 in that case.
    max_err_ = std::max(max_err_, std::isnan(err) ? INFINITY : err);
  }
  bool ok() const { return bad_ == 0; }
  double max_error() const { return max_err_; }
  std::string report() const {
    std::ostringstream o;
    o << name_ << ": " << bad_ << " mismatches, worst " << worst_ << " (" << detail_ << ")";
    return o.str();
  }

 private:
  std::string name_;
  double tol_;
  int bad_ = 0;
  double worst_ = 0, max_err_ = 0;
  std::string detail_;
};

struct CaseOutcome {
  bool ok = true;
  double max_position_error = 0;
  std::string report;
};

// Writes straight into the model's own arrays and evaluates nothing; run_cases calls update()
// afterwards. The input must hold at least as many values as the model has parameters.
void apply_input(Model& model, const json& input) {
  const auto& params = input["parameterValues"];
  float* values = model.parameter_values();
  for (int32_t i = 0; i < model.parameter_count(); ++i) values[i] = params[i].get<float>();
  float* parts = model.part_opacities();
  const auto& po = input["partOpacities"];
  // A null partOpacities means opaque parts: 1.0 is written for each one, so the values of the
  // previous case do not linger.
  for (int32_t i = 0; i < model.part_count(); ++i) parts[i] = po.is_null() ? 1.0f : po[i].get<float>();
}

CaseOutcome compare(Model& model, const json& r) {
  const auto& ids = model.drawable_ids();
  auto drawable = [&](int32_t i) { return std::string(ids[i]); };
  FieldCheck params("parameterValues", kValueTolerance), parts("partOpacities", kValueTolerance),
      flags("dynamicFlags", 0), draw("drawOrders", 0), render("renderOrders", 0),
      opacity("opacities", kValueTolerance), mul("multiplyColors", kValueTolerance),
      scr("screenColors", kValueTolerance), pos("vertexPositions", kPositionTolerance);
  for (int32_t i = 0; i < model.parameter_count(); ++i)
    params.check(r["parameterValues"][i].get<double>(), model.parameter_values()[i], model.parameter_ids()[i]);
  for (int32_t i = 0; i < model.part_count(); ++i)
    parts.check(r["partOpacities"][i].get<double>(), model.part_opacities()[i], model.part_ids()[i]);
  for (int32_t i = 0; i < model.drawable_count(); ++i) {
    flags.check(r["dynamicFlags"][i].get<int>(), model.dynamic_flags()[i], drawable(i));
    draw.check(r["drawOrders"][i].get<int>(), model.drawable_draw_orders()[i], drawable(i));
    render.check(r["renderOrders"][i].get<int>(), model.drawable_render_orders()[i], drawable(i));
    opacity.check(r["opacities"][i].get<double>(), model.drawable_opacities()[i], drawable(i));
    // Colours are flat arrays of four channels per drawable: channel 1 of drawable 2 is element 4
    // * 2 + 1 = 9.
    for (int c = 0; c < 4; ++c) {
      mul.check(r["multiplyColors"][4 * i + c].get<double>(), model.drawable_multiply_colors()[4 * i + c],
                drawable(i) + "[" + std::to_string(c) + "]");
      scr.check(r["screenColors"][4 * i + c].get<double>(), model.drawable_screen_colors()[4 * i + c],
                drawable(i) + "[" + std::to_string(c) + "]");
    }
    const auto& vp = r["vertexPositions"][i];
    const float* got = model.drawable_vertex_positions()[i];
    // The reference length drives the loop, so the model's array must be at least as long.
    // Coordinates alternate x and y: element 5 is reported as "v2.y".
    for (size_t v = 0; v < vp.size(); ++v)
      pos.check(vp[v].get<double>(), got[v], drawable(i) + " v" + std::to_string(v / 2) + (v % 2 ? ".y" : ".x"));
  }
  CaseOutcome out;
  out.max_position_error = pos.max_error();
  for (const FieldCheck* f : {&params, &parts, &flags, &draw, &render, &opacity, &mul, &scr, &pos}) {
    if (!f->ok()) {
      out.ok = false;
      out.report += "  " + f->report() + "\n";
    }
  }
  return out;
}

// Runs cases [0, last] of a model in order, returning the outcome of each.
std::vector<CaseOutcome> run_cases(const Golden& g, size_t first_checked, size_t last) {
  std::vector<CaseOutcome> outcomes;
  auto moc = Moc::load(g.moc.data(), g.moc.size(), nullptr);
  // An empty result stands for a moc that did not load; both callers test for it before they use
  // an outcome.
  if (!moc) return outcomes;
  auto model = Model::create(*moc);
  const auto& cases = g.doc["cases"];
  // Cases before first_checked are still applied, because they shape the state that later ones
  // start from; just their comparison is skipped. With first_checked 4 and last 5, six updates run
  // and two outcomes come back.
  for (size_t c = 0; c <= last && c < cases.size(); ++c) {
    apply_input(*model, cases[c]["input"]);
    // The reset has to come before update(): it takes effect at the next update, so the flags
    // compared below describe this case's change alone.
    model->reset_dynamic_flags();
    model->update();
    if (c >= first_checked) outcomes.push_back(compare(*model, cases[c]["result"]));
  }
  return outcomes;
}

struct CaseParam {
  std::string dir;
  std::string model;
  size_t index;
  std::string name;
};

// Case names, found without parsing the whole document (this runs in every
// test process, before any test).
std::vector<CaseParam> all_cases() {
  std::vector<CaseParam> out;
  for (const GoldenSet& set : kSets) for (const std::string& m : set.models) {
    if (!set.per_case) continue;
    auto text = read_gzip(golden_dir() + "/" + set.dir + m + ".json.gz");
    if (!text) continue;
    // The match is textual: it needs the key and colon with no space between them, and each hit
    // raises the index. Another object using this key before or between the cases would shift the
    // indices; GoldenCase.Matches compares the name to catch that.
    const std::string key = "\"name\":";
    size_t index = 0;
    for (size_t at = text->find(key); at != std::string::npos; at = text->find(key, at + 1)) {
      const size_t open = text->find('"', at + key.size());
      const size_t close = open == std::string::npos ? open : text->find('"', open + 1);
      if (close == std::string::npos) break;
      out.push_back({set.dir, m, index++, text->substr(open + 1, close - open - 1)});
    }
  }
  return out;
}

void PrintTo(const CaseParam& p, std::ostream* os) { *os << p.dir << p.model << "/" << p.name; }

class GoldenCase : public ::testing::TestWithParam<CaseParam> {};

TEST_P(GoldenCase, Matches) {
  const CaseParam& p = GetParam();
  // all_cases() listed this case from the golden text alone, so null here points to a missing
  // sample model or to text that does not parse as JSON.
  const Golden* g = golden(p.dir, p.model);
  ASSERT_NE(g, nullptr);
  // A case starts from the model as the previous case left it.
  auto outcomes = run_cases(*g, p.index == 0 ? 0 : p.index - 1, p.index);
  ASSERT_FALSE(outcomes.empty()) << "moc3 failed to load";
  ASSERT_EQ(g->doc["cases"][p.index]["name"].get<std::string>(), p.name);
  // The last outcome belongs to this case. For an index above 0 the one before it was compared
  // too, but that case is judged by its own test.
  const CaseOutcome& o = outcomes.back();
  EXPECT_TRUE(o.ok) << p.model << " case " << p.name << ":\n" << o.report;
}

// GoogleTest needs unique names made of letters, digits and underscores. Case "a-b" of Mao becomes
// "Mao_a_b", so two cases of one model must differ in more than punctuation.
std::string case_name(const ::testing::TestParamInfo<CaseParam>& info) {
  std::string n = info.param.dir + info.param.model + "_" + info.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Models, GoldenCase, ::testing::ValuesIn(all_cases()), case_name);
// Without golden files all_cases() is empty, and GoogleTest would otherwise report a suite with no
// instances as a failure.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenCase);

// Parameter: "<set dir><model>", e.g. "Mao" or "more/Natori".
class GoldenModel : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& key = GetParam();
    const size_t slash = key.rfind('/');
    // "more/Natori" splits into "more/" and "Natori", the slash staying with the directory; "Mao"
    // has no slash and gets an empty directory.
    g_ = slash == std::string::npos ? golden("", key) : golden(key.substr(0, slash + 1), key.substr(slash + 1));
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies use g_,
    // moc_ and model_ without checking them.
    if (!g_) GTEST_SKIP() << "golden figures or sample model missing for " << GetParam();
    std::string err;
    moc_ = Moc::load(g_->moc.data(), g_->moc.size(), &err);
    ASSERT_NE(moc_, nullptr) << err;
    model_ = Model::create(*moc_);
  }
  const Golden* g_ = nullptr;
  std::unique_ptr<Moc> moc_;
  std::unique_ptr<Model> model_;
};

TEST_P(GoldenModel, HeaderCanvasAndConsistency) {
  const json& d = g_->doc;
  EXPECT_EQ(moc_->version(), d["mocVersion"].get<uint32_t>());
  EXPECT_EQ(Moc::check_consistency(g_->moc.data(), g_->moc.size()), d["consistent"].get<int>() != 0);
  const CanvasInfo& c = model_->canvas();
  EXPECT_FLOAT_EQ(c.width, d["canvas"]["CanvasWidth"].get<float>());
  EXPECT_FLOAT_EQ(c.height, d["canvas"]["CanvasHeight"].get<float>());
  EXPECT_FLOAT_EQ(c.origin_x, d["canvas"]["CanvasOriginX"].get<float>());
  EXPECT_FLOAT_EQ(c.origin_y, d["canvas"]["CanvasOriginY"].get<float>());
  EXPECT_FLOAT_EQ(c.pixels_per_unit, d["canvas"]["PixelsPerUnit"].get<float>());
}

TEST_P(GoldenModel, Parameters) {
  const json& p = g_->doc["parameters"];
  // Counts are asserted while values are merely expected: a wrong count must stop the test before
  // the loop indexes past the shorter array, but one wrong value lets the rest still be reported.
  ASSERT_EQ(model_->parameter_count(), p["count"].get<int>());
  for (int i = 0; i < model_->parameter_count(); ++i) {
    SCOPED_TRACE(p["ids"][i].get<std::string>());
    EXPECT_EQ(model_->parameter_ids()[i], p["ids"][i].get<std::string>());
    EXPECT_EQ(model_->parameter_types()[i], p["types"][i].get<int>());
    EXPECT_FLOAT_EQ(model_->parameter_minimum_values()[i], p["minimumValues"][i].get<float>());
    EXPECT_FLOAT_EQ(model_->parameter_maximum_values()[i], p["maximumValues"][i].get<float>());
    EXPECT_FLOAT_EQ(model_->parameter_default_values()[i], p["defaultValues"][i].get<float>());
    ASSERT_EQ(model_->parameter_key_counts()[i], p["keyCounts"][i].get<int>());
    for (int k = 0; k < model_->parameter_key_counts()[i]; ++k)
      EXPECT_FLOAT_EQ(model_->parameter_key_values()[i][k], p["keyValues"][i][k].get<float>());
  }
}

TEST_P(GoldenModel, Parts) {
  const json& p = g_->doc["parts"];
  ASSERT_EQ(model_->part_count(), p["count"].get<int>());
  for (int i = 0; i < model_->part_count(); ++i) {
    EXPECT_EQ(model_->part_ids()[i], p["ids"][i].get<std::string>());
    EXPECT_EQ(model_->part_parent_indices()[i], p["parentIndices"][i].get<int>());
  }
}

TEST_P(GoldenModel, DrawableStaticData) {
  const json& d = g_->doc["drawables"];
  ASSERT_EQ(model_->drawable_count(), d["count"].get<int>());
  for (int i = 0; i < model_->drawable_count(); ++i) {
    SCOPED_TRACE(d["ids"][i].get<std::string>());
    EXPECT_EQ(model_->drawable_ids()[i], d["ids"][i].get<std::string>());
    EXPECT_EQ(model_->drawable_constant_flags()[i], d["constantFlags"][i].get<int>());
    EXPECT_EQ(model_->drawable_texture_indices()[i], d["textureIndices"][i].get<int>());
    EXPECT_EQ(model_->drawable_parent_part_indices()[i], d["parentPartIndices"][i].get<int>());
    ASSERT_EQ(model_->drawable_mask_counts()[i], d["maskCounts"][i].get<int>());
    for (int k = 0; k < model_->drawable_mask_counts()[i]; ++k)
      EXPECT_EQ(model_->drawable_masks()[i][k], d["masks"][i][k].get<int>());
    ASSERT_EQ(model_->drawable_vertex_counts()[i], d["vertexCounts"][i].get<int>());
    ASSERT_EQ(model_->drawable_index_counts()[i], d["indexCounts"][i].get<int>());
    for (int k = 0; k < model_->drawable_index_counts()[i]; ++k)
      ASSERT_EQ(model_->drawable_indices()[i][k], d["indices"][i][k].get<int>());
    // Two floats per vertex, compared exactly. ASSERT ends the test at the first difference, so a
    // bad mesh does not print a message for each coordinate.
    for (int k = 0; k < 2 * model_->drawable_vertex_counts()[i]; ++k)
      ASSERT_EQ(model_->drawable_vertex_uvs()[i][k], d["vertexUvs"][i][k].get<float>());
  }
}

// All cases of a model in sequence, with the pass count in the output.
TEST_P(GoldenModel, AllCasesInSequence) {
  const size_t n = g_->doc["cases"].size();
  auto outcomes = run_cases(*g_, 0, n - 1);
  // Catches the empty result of a moc that did not load before the loop below indexes outcomes.
  ASSERT_EQ(outcomes.size(), n);
  size_t pass = 0;
  double worst = 0;
  for (size_t c = 0; c < n; ++c) {
    const CaseOutcome& o = outcomes[c];
    pass += o.ok;
    // Takes in passing cases too, so a loss of accuracy shows in the printed figure before a case
    // fails.
    worst = std::max(worst, o.max_position_error);
    EXPECT_TRUE(o.ok) << GetParam() << " case " << g_->doc["cases"][c]["name"].get<std::string>() << ":\n"
                      << o.report;
  }
  std::printf("[golden] %s: %zu/%zu cases pass, max vertex error %.3g\n", GetParam().c_str(), pass, n, worst);
  EXPECT_EQ(pass, n);
}

std::vector<std::string> golden_models() {
  std::vector<std::string> out;
  for (const GoldenSet& set : kSets)
    for (const std::string& m : set.models) out.push_back(set.dir + m);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Models, GoldenModel, ::testing::ValuesIn(golden_models()), [](const auto& info) {
  std::string n = info.param;
  // Slashes are not allowed in test names; "more/Mao" becomes "more_Mao" and stays distinct from
  // "Mao" of the first set.
  std::replace(n.begin(), n.end(), '/', '_');
  return n;
});

}  // namespace
}  // namespace l2d::test
