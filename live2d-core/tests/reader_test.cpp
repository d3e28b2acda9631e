// Reader: which files load and which are rejected, and with what error.
// Damaged files are made at run time from a sample model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "l2d/core.hpp"
#include "test_support.hpp"

namespace l2d::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Positions in the section table (array offsets at 0x40, in file order).
enum Section : int {
  // Each value is a slot number, not a byte offset: slot s sits at 0x40 + 4 * s and holds the file
  // offset of its array. kMeshIds, slot 33, is thus read at 0xc4. A wrong number here makes a
  // corruption damage some other array.
  kCountTable = 0, kCanvas = 1, kPartIds = 3, kPartBindings = 4, kPartParents = 9,
  kDeformerParents = 16, kDeformerTypes = 17, kDeformerSpecific = 18, kWarpRows = 23,
  kMeshIds = 33, kMeshBindings = 34, kMeshVertexCounts = 43, kMeshUvBegins = 44, kMeshIndexBegins = 45,
  kMeshIndexCounts = 46, kMeshMaskBegins = 47, kMeshMaskCounts = 48, kKeyformBindingBegins = 73, kKeyformBindingCounts = 74,
  kBindingKeyCounts = 76, kPositionIndices = 79, kMasks = 80, kGroupObjectTypes = 86,
  kGroupObjectIndices = 87, kGroupObjectSelf = 88, kGlueMeshA = 94,
};
// Indices into the table of 32-bit counts that slot 0 points to; kCountMeshes lies 16 bytes into
// it.
enum Count : int { kCountParts = 0, kCountDeformers = 1, kCountMeshes = 4, kCountGroupObjects = 19 };

// Reads outside the buffer give 0 and put_u32 ignores writes outside it, so these helpers cannot
// overrun the vector. memcpy copes with any alignment. The value is taken in host byte order, so
// the tests count on a little-endian machine.
uint32_t get_u32(const Bytes& b, size_t off) {
  uint32_t v = 0;
  if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
  return v;
}
void put_u32(Bytes& b, size_t off, uint32_t v) {
  if (off + 4 <= b.size()) std::memcpy(b.data() + off, &v, 4);
}
uint32_t section(const Bytes& b, int s) { return get_u32(b, 0x40 + 4 * s); }
// Follows the table through its slot on each call, so it sees edits already made by the same
// corruption: once the slot or a count is overwritten, later calls read the new value.
uint32_t count(const Bytes& b, int c) { return get_u32(b, section(b, kCountTable) + 4 * c); }
// Element i of a 32-bit array section.
size_t at(const Bytes& b, int s, size_t i) { return section(b, s) + 4 * i; }
// Suits arrays of 32-bit elements; the 16-bit position indices have to be addressed by hand.
int32_t get_i32(const Bytes& b, int s, size_t i) { return static_cast<int32_t>(get_u32(b, at(b, s, i))); }
void put_i32(Bytes& b, int s, size_t i, int32_t v) { put_u32(b, at(b, s, i), static_cast<uint32_t>(v)); }

// First art mesh with at least one mask / index.
size_t masked_mesh(const Bytes& b) {
  // Falls back to mesh 0 when no mesh has a mask, so the two mask corruptions need a sample with a
  // masked mesh to reach their error.
  for (size_t i = 0; i < count(b, kCountMeshes); ++i)
    if (get_i32(b, kMeshMaskCounts, i) > 0) return i;
  return 0;
}

struct Corruption {
  const char* name;
  std::function<void(Bytes&)> apply;
  const char* error;  // expected part of the error message
};

// Each damage has to reach the check it aims at: if an earlier check trips first, the error text
// differs and the test fails even though the file was rejected.
const Corruption kCorruptions[] = {
    {"empty", [](Bytes& b) { b.clear(); }, "bad magic"},
    {"bad_magic", [](Bytes& b) { b[0] = 'X'; }, "bad magic"},
    {"version_zero", [](Bytes& b) { b[4] = 0; }, "invalid moc3 version 0"},
    {"version_seven", [](Bytes& b) { b[4] = 7; }, "unsupported moc3 version 7"},
    {"version_255", [](Bytes& b) { b[4] = 255; }, "unsupported moc3 version 255"},
    {"big_endian", [](Bytes& b) { b[5] = 1; }, "big-endian"},
    {"truncated_header", [](Bytes& b) { b.resize(100); }, "section table incomplete"},
    {"truncated_half", [](Bytes& b) { b.resize(b.size() / 2); }, "outside the file"},
    {"truncated_inside_last_arrays", [](Bytes& b) { b.resize(section(b, kGlueMeshA) + 2); }, "outside the file"},
    {"count_table_outside", [](Bytes& b) { put_u32(b, 0x40, static_cast<uint32_t>(b.size())); }, "count table"},
    {"canvas_outside", [](Bytes& b) { put_u32(b, 0x44, 0xfffffff0u); }, "canvas"},
    {"canvas_zero_scale", [](Bytes& b) { put_u32(b, section(b, kCanvas), 0); }, "pixels per unit"},
    {"huge_part_count", [](Bytes& b) { put_u32(b, section(b, kCountTable), 0xffffffffu); }, "count out of bounds"},
    {"part_count_past_end", [](Bytes& b) { put_u32(b, section(b, kCountTable), count(b, kCountParts) + 100000); },
     "outside the file"},
    {"section_offset_past_end", [](Bytes& b) { put_u32(b, 0x40 + 4 * kPartIds, 0xffffff00u); }, "outside the file"},
    {"section_offset_in_header", [](Bytes& b) { put_u32(b, 0x40 + 4 * kMeshIds, 8); }, "outside the file"},
    {"unterminated_id", [](Bytes& b) { std::memset(b.data() + section(b, kPartIds), 'A', 64); },
     "unterminated identifier"},
    {"part_parent_out_of_range", [](Bytes& b) { put_i32(b, kPartParents, 0, 100000); }, "part parent out of range"},
    {"part_parent_negative", [](Bytes& b) { put_i32(b, kPartParents, 0, -5); }, "part parent out of range"},
    {"part_cycle",
     [](Bytes& b) {
       // Parts 0 and 1 become each other's parent. Both indices are in range, so the damage shows
       // up when the chain is followed, not in a range check.
       put_i32(b, kPartParents, 0, 1);
       put_i32(b, kPartParents, 1, 0);
     },
     "cycle in the part hierarchy"},
    {"deformer_self_parent", [](Bytes& b) { put_i32(b, kDeformerParents, 3, 3); }, "cycle in the deformer hierarchy"},
    {"deformer_cycle",
     [](Bytes& b) {
       // Builds one loop through all deformers: with four of them, 0 gets parent 3, 3 gets 2, 2
       // gets 1 and 1 gets 0. No deformer is its own parent, unlike in the entry above.
       const int32_t last = static_cast<int32_t>(count(b, kCountDeformers)) - 1;
       put_i32(b, kDeformerParents, 0, last);
       for (int32_t d = last; d > 0; --d) put_i32(b, kDeformerParents, d, d - 1);
     },
     "cycle in the deformer hierarchy"},
    {"deformer_parent_out_of_range", [](Bytes& b) { put_i32(b, kDeformerParents, 2, 1 << 30); },
     "deformer parent out of range"},
    {"deformer_unknown_type", [](Bytes& b) { put_i32(b, kDeformerTypes, 0, 7); }, "unknown deformer type"},
    {"deformer_specific_out_of_range", [](Bytes& b) { put_i32(b, kDeformerSpecific, 0, 1 << 20); },
     "specific index out of range"},
    {"warp_zero_rows", [](Bytes& b) { put_i32(b, kWarpRows, 0, 0); }, "invalid warp grid size"},
    {"warp_grid_mismatch", [](Bytes& b) { put_i32(b, kWarpRows, 0, get_i32(b, kWarpRows, 0) + 1); },
     "vertex count does not match"},
    {"keyform_binding_out_of_range", [](Bytes& b) { put_i32(b, kMeshBindings, 0, -1); },
     "keyform binding index out of range"},
    {"keyform_count_mismatch",
     [](Bytes& b) {
       // One more key for the first parameter binding than its keyforms cover.
       put_i32(b, kBindingKeyCounts, 0, get_i32(b, kBindingKeyCounts, 0) + 1);
     },
     "does not match its binding"},
    {"keyform_binding_range_past_end",
     [](Bytes& b) {
       // A binding with a count of 0 refers to no entries, so the begin is changed on the first
       // one that has some. The search relies on the sample having such a binding.
       size_t kb = 0;
       while (get_i32(b, kKeyformBindingCounts, kb) == 0) ++kb;
       put_i32(b, kKeyformBindingBegins, kb, 1 << 28);
     },
     "keyform binding out of bounds"},
    {"mesh_vertex_count_negative", [](Bytes& b) { put_i32(b, kMeshVertexCounts, 0, -3); }, "vertex count"},
    {"mesh_uvs_out_of_bounds", [](Bytes& b) { put_i32(b, kMeshUvBegins, 0, 1 << 29); }, "uvs out of bounds"},
    {"mesh_index_range_out_of_bounds", [](Bytes& b) { put_i32(b, kMeshIndexBegins, 0, -2); },
     "indices out of bounds"},
    {"mesh_index_count_not_triangles", [](Bytes& b) { put_i32(b, kMeshIndexCounts, 0, get_i32(b, kMeshIndexCounts, 0) - 1); },
     "indices out of bounds"},
    {"mesh_index_out_of_range",
     [](Bytes& b) {
       // Position indices take 2 bytes each, hence 2 * first instead of at(). The bytes ff 7f are
       // little-endian for 32767, which has to lie beyond the first mesh's last vertex to raise
       // this error.
       const size_t first = static_cast<size_t>(get_i32(b, kMeshIndexBegins, 0));
       const size_t off = section(b, kPositionIndices) + 2 * first;
       b[off] = 0xff;
       b[off + 1] = 0x7f;
     },
     "art mesh index out of range"},
    {"meshes_sharing_vertices",
     [](Bytes& b) {
       // Every mesh claims the first mesh's uvs and the largest vertex count.
       for (size_t i = 0; i < count(b, kCountMeshes); ++i) {
         put_i32(b, kMeshUvBegins, i, 0);
         put_i32(b, kMeshVertexCounts, i, 4);
         // An empty index list names no vertex, so the lowered vertex counts cannot trip the index
         // check first.
         put_i32(b, kMeshIndexCounts, i, 0);
       }
       // Has to follow the loop, which set these two counts to 4. Meshes 0 and 1 then claim 65536
       // vertices each, both starting at uv 0.
       put_i32(b, kMeshVertexCounts, 0, 65536);
       put_i32(b, kMeshVertexCounts, 1, 65536);
     },
     "out of bounds"},
    {"mask_out_of_range",
     [](Bytes& b) { put_i32(b, kMasks, static_cast<size_t>(get_i32(b, kMeshMaskBegins, masked_mesh(b))), 1 << 20); },
     "mask art mesh out of range"},
    {"mask_range_past_end", [](Bytes& b) { put_i32(b, kMeshMaskCounts, masked_mesh(b), 1 << 20); },
     "masks out of bounds"},
    {"draw_order_object_out_of_range", [](Bytes& b) { put_i32(b, kGroupObjectIndices, 0, 1 << 20); },
     "draw order object out of range"},
    {"draw_order_object_unknown_type", [](Bytes& b) { put_i32(b, kGroupObjectTypes, 0, 9); },
     "unknown draw order object type"},
    {"draw_order_group_cycle",
     [](Bytes& b) {
       // Turn the first object into a part that opens group 0 again.
       put_i32(b, kGroupObjectTypes, 0, 1);
       // The object now names part 0 and group 0, both valid on their own; the loop appears when
       // the groups are walked.
       put_i32(b, kGroupObjectIndices, 0, 0);
       put_i32(b, kGroupObjectSelf, 0, 0);
     },
     "cycle in the draw order groups"},
    {"glue_mesh_out_of_range", [](Bytes& b) { put_i32(b, kGlueMeshA, 0, 1 << 20); }, "glue art mesh out of range"},
};

// GoogleTest picks this up to label the parameter; without it the struct would be printed as raw
// bytes.
void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class MocCorruption : public ::testing::TestWithParam<Corruption> {};

TEST_P(MocCorruption, IsRejectedWithAClearError) {
  auto bytes = sample_moc("Hiyori");
  if (!bytes) GTEST_SKIP() << "sample Hiyori missing";
  {
    // The undamaged sample must load first; otherwise the rejection below could have another cause
    // and would prove nothing about the damage.
    std::string err;
    ASSERT_NE(Moc::load(bytes->data(), bytes->size(), &err), nullptr) << "unmodified sample must load: " << err;
  }
  GetParam().apply(*bytes);
  std::string err;
  EXPECT_EQ(Moc::load(bytes->data(), bytes->size(), &err), nullptr);
  EXPECT_NE(err.find(GetParam().error), std::string::npos) << "error was: " << err;
  // check_consistency has to agree with load on each damaged file.
  EXPECT_FALSE(Moc::check_consistency(bytes->data(), bytes->size()));
}

INSTANTIATE_TEST_SUITE_P(Hiyori, MocCorruption, ::testing::ValuesIn(kCorruptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MocReader, RejectsNewerFormatVersion) {
  auto bytes = sample_moc("Ren");
  if (!bytes) GTEST_SKIP() << "sample Ren missing";
  // peek_version still answers for a file that load refuses, so a caller can tell a newer format
  // from a damaged file.
  ASSERT_EQ(Moc::peek_version(bytes->data(), bytes->size()), 6u);
  std::string err;
  EXPECT_EQ(Moc::load(bytes->data(), bytes->size(), &err), nullptr);
  EXPECT_NE(err.find("unsupported moc3 version 6"), std::string::npos) << err;
  EXPECT_FALSE(Moc::check_consistency(bytes->data(), bytes->size()));
}

TEST(MocReader, NullDataIsRejected) {
  std::string err;
  EXPECT_EQ(Moc::load(nullptr, 0, &err), nullptr);
  EXPECT_FALSE(err.empty());
  // The size claims 100 bytes that are not there, so the pointer has to be tested before the size
  // is believed.
  EXPECT_FALSE(Moc::check_consistency(nullptr, 100));
  // 0 can stand for no data because load rejects version 0 as invalid.
  EXPECT_EQ(Moc::peek_version(nullptr, 0), 0u);
}

// Every sample of a supported version loads and updates; the copy is independent
// of the caller's buffer.
TEST(MocReader, LoadsEverySupportedSample) {
  for (const char* name : {"Haru", "Hiyori", "Mao", "Mark", "Natori", "Rice", "Wanko"}) {
    SCOPED_TRACE(name);
    auto bytes = sample_moc(name);
    if (!bytes) continue;
    std::string err;
    auto moc = Moc::load(bytes->data(), bytes->size(), &err);
    ASSERT_NE(moc, nullptr) << err;
    // Byte 4 holds the version, the same byte that the version_* corruptions change.
    EXPECT_EQ(moc->version(), (*bytes)[4]);
    // Has to come between load and Model::create: if the Moc still pointed into the caller's
    // buffer, the model would now be built from zeros.
    std::fill(bytes->begin(), bytes->end(), 0);
    auto model = Model::create(*moc);
    moc.reset();  // the model keeps what it needs
    model->update();
    for (int32_t i = 0; i < model->drawable_count(); ++i)
      for (int32_t v = 0; v < 2 * model->drawable_vertex_counts()[i]; ++v)
        ASSERT_TRUE(std::isfinite(model->drawable_vertex_positions()[i][v])) << model->drawable_ids()[i];
  }
}

// Truncation at any point: rejected, never a crash or an out-of-bounds read.
TEST(MocReader, EveryTruncationIsRejected) {
  auto bytes = sample_moc("Mao");
  if (!bytes) GTEST_SKIP() << "sample Mao missing";
  const size_t n = bytes->size();
  // The step grows with the length: 0 to 16 are tried one by one, then 18, 20 and so on, with gaps
  // of about a sixteenth of the length. The start of the file is covered densely without one load
  // per byte of the whole.
  for (size_t len = 0; len < n; len += 1 + len / 16) {
    Bytes cut(bytes->begin(), bytes->begin() + len);
    EXPECT_EQ(Moc::load(cut.data(), cut.size(), nullptr), nullptr) << "length " << len;
  }
}

// Random damage: whatever loads must also evaluate without faults, whatever the
// parameter values.
TEST(MocReader, RandomDamageNeverBreaksLoadOrUpdate) {
  for (const char* name : {"Hiyori", "Mao"}) {
    auto bytes = sample_moc(name);
    if (!bytes) continue;
    // A fixed seed, renewed for each sample, gives the same damage on each run, so a failing round
    // can be repeated.
    std::mt19937 rng(1234);
    int loaded = 0;
    for (int round = 0; round < 300; ++round) {
      Bytes b = *bytes;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) {
        // Spares the first 0x40 bytes, which hold the magic and version; changes there could end
        // in an early rejection and never reach the section table or the arrays.
        const size_t pos = 0x40 + rng() % (b.size() - 0x40);
        b[pos] = static_cast<uint8_t>(rng());
      }
      auto moc = Moc::load(b.data(), b.size(), nullptr);
      if (!moc) continue;
      ++loaded;
      auto model = Model::create(*moc);
      // Whole numbers from -100 to 99, with no regard to each parameter's own minimum and maximum.
      for (int32_t i = 0; i < model->parameter_count(); ++i)
        model->parameter_values()[i] = static_cast<float>(static_cast<int32_t>(rng() % 200) - 100);
      // Nothing is compared here: trouble shows as a crash or a sanitizer report. The second
      // update runs on unchanged inputs after a reset, a different starting state from the first.
      model->update();
      model->reset_dynamic_flags();
      model->update();
    }
    // Tells how many of the 300 rounds got past the loader; at 0, the update calls above would not
    // have run at all.
    RecordProperty(std::string(name) + "_loaded", loaded);
  }
}

}  // namespace
}  // namespace l2d::test
