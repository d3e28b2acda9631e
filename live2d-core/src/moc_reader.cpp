// moc3 reader: header, section table, counts, arrays, then a full validation of
// every cross reference so that evaluation never needs a bounds check.
//
// Layout: a 64-byte header ("MOC3", version byte, endianness byte), then at 0x40
// a table of 32-bit file offsets, one per array, in a fixed order that grows with
// the version. The first two entries point at the count table and the canvas.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "l2d/core.hpp"
#include "moc_data.hpp"

namespace l2d {
namespace {

// Turns the bytes of a model file into a MocData that is handed out complete and checked, or not
// at all. parse_moc creates the MocData and a Parser; Parser::parse walks the section table with a
// cursor, copies the arrays in table order, brings version-dependent pieces into one common shape
// and ends in validate, which also builds derived tables. Sections are found by position alone, so
// the order of the read and skip calls is itself the description of the format. The first failure
// leaves a message in the shared error string and unwinds as false. Moc::load wraps the result,
// while check_consistency runs the same path and keeps just the verdict.
constexpr size_t kHeaderSize = 64;
constexpr size_t kSectionTableOffset = 0x40;
constexpr size_t kSectionTableEntries = 160;
// 64 + 160 * 4 = 704 bytes. It also serves as the lowest offset a section may have, so no array
// can overlap the header or the section table.
constexpr size_t kMinFileSize = kSectionTableOffset + kSectionTableEntries * 4;

// Indices of the count table.
enum CountIndex {
  // The order is the position of each count in the file's count table, so an entry inserted in the
  // middle would shift the meaning of those after it. The first name of each version's block
  // doubles as the number of entries that older versions carry.
  kParts, kDeformers, kWarps, kRotations, kMeshes, kParameters, kPartKeyforms, kWarpKeyforms,
  kRotationKeyforms, kMeshKeyforms, kKeyformPositions, kBindingIndices, kKeyformBindings,
  kParameterBindings, kKeys, kUvs, kPositionIndices, kMasks, kGroups, kGroupObjects, kGlues,
  kGlueInfos, kGlueKeyforms,
  // version 4 (4.2) and later
  kMultiplyColors, kScreenColors, kBsParameterBindings, kBsKeyformBindings, kBsWarps, kBsMeshes,
  kBsConstraintIndices, kBsConstraints, kBsConstraintValues,
  // version 5 and later
  kBsParts, kBsRotations, kBsGlues,
  kCountEntries
};

// Serves one parse: the cursor starts at 0 and moves forward only, and nothing rewinds it. It
// borrows the input bytes without copying or owning them, so they must outlive the parse. The
// finished MocData holds copies and no longer needs them.
class Parser {
 public:
  Parser(const uint8_t* data, size_t size) : d_(data), n_(size) {}

  bool parse(MocData& m, std::string& err);

 private:
  // Returns false so that a check can report and leave in one statement. Only the first message is
  // kept, which means the string must be empty when parsing starts or the old text would hide the
  // new one.
  bool fail(std::string msg) {
    if (err_->empty()) *err_ = std::move(msg);
    return false;
  }

  // Copies through memcpy because a file offset need not be aligned for a 32-bit load. There is no
  // bounds check here: callers must have shown that off + 4 bytes exist. The bytes are taken in
  // host order.
  uint32_t u32_at(size_t off) const {
    uint32_t v;
    std::memcpy(&v, d_ + off, 4);
    return v;
  }

  // Next section offset from the table.
  uint32_t next_section() {
    // Past the end of the table this yields UINT32_MAX, which read() rejects for a non-empty
    // array, while an empty one still passes.
    if (cursor_ >= kSectionTableEntries) return UINT32_MAX;
    return u32_at(kSectionTableOffset + 4 * cursor_++);
  }

  // Reads the next section as `count` elements of `elem` bytes each.
  template <typename T>
  bool read(const char* what, size_t count, std::vector<T>& out) {
    // The entry is consumed before the count is looked at. An empty array still occupies a slot in
    // the table, and returning earlier would make the following reads pick up the wrong offsets.
    // Its offset is then ignored, whatever it holds.
    uint32_t off = next_section();
    if (count == 0) {
      out.clear();
      return true;
    }
    // The order of the tests matters: off > n_ must be ruled out before n_ - off, which would wrap
    // otherwise. Dividing the remaining bytes avoids an overflow in count * sizeof(T). With a
    // 724-byte file and off = 704, 20 bytes remain, so at most 5 four-byte elements are accepted.
    if (off == UINT32_MAX || off < kMinFileSize || off > n_ || count > (n_ - off) / sizeof(T))
      return fail(std::string("section '") + what + "' lies outside the file");
    out.resize(count);
    std::memcpy(out.data(), d_ + off, count * sizeof(T));
    return true;
  }

  // Steps over one table entry without checking where it points. It returns true so that it can
  // sit inside the && chains of parse().
  bool skip() {
    next_section();
    return true;
  }

  // 32-bit booleans into bytes.
  bool read_bool(const char* what, size_t count, std::vector<uint8_t>& out) {
    // Normalises to 0 or 1, so a stored value such as 256 still counts as true instead of being
    // lost in a cut to one byte.
    std::vector<uint32_t> tmp;
    if (!read(what, count, tmp)) return false;
    out.resize(count);
    for (size_t i = 0; i < count; ++i) out[i] = tmp[i] != 0;
    return true;
  }

  // A range array is stored as two consecutive sections, first the begins and then the counts, so
  // this advances the cursor by two. Negative or oversized values pass through here; span_ok
  // rejects them later, once the size of the target array is known.
  bool read_spans(const char* what, size_t count, std::vector<Span>& out) {
    std::vector<int32_t> b, c;
    if (!read(what, count, b) || !read(what, count, c)) return false;
    out.resize(count);
    // Empty ranges may carry any start (files use -1); make it 0.
    for (size_t i = 0; i < count; ++i) out[i] = {c[i] == 0 ? 0 : b[i], c[i]};
    return true;
  }

  // Identifiers sit in fixed 64-byte slots and are packed into the shared id_chars with one NUL
  // each. Offsets are returned rather than pointers because id_chars grows with later calls and
  // may move. Starting from an empty pool, "A" and "Bc" are stored at offsets 0 and 2, and the
  // next one would begin at 5.
  bool read_ids(const char* what, size_t count, MocData& m, std::vector<uint32_t>& out) {
    std::vector<char> raw;
    if (!read(what, count * 64, raw)) return false;
    out.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const char* s = raw.data() + i * 64;
      size_t len = strnlen(s, 64);
      // strnlen gives 64 when the slot has no NUL, so the longest accepted identifier has 63
      // characters.
      if (len == 64) return fail(std::string("unterminated identifier in '") + what + "'");
      out[i] = static_cast<uint32_t>(m.id_chars.size());
      m.id_chars.insert(m.id_chars.end(), s, s + len);
      m.id_chars.push_back('\0');
    }
    return true;
  }

  bool validate(MocData& m);

  const uint8_t* d_;
  size_t n_;
  size_t cursor_ = 0;
  std::string* err_ = nullptr;
  // Zero-initialised so that counts which the file's version does not carry read as 0 and the
  // arrays sized by them stay empty.
  uint32_t counts_[kCountEntries] = {};
};

// Works in 64 bits so that 32-bit indices and container sizes can be compared without sign
// surprises. A "none" value of -1 counts as out of range, so callers that allow it test for it
// first.
bool in_range(int64_t i, int64_t n) { return i >= 0 && i < n; }

// Orders the nodes of a forest (parent -1 = root; parents already range-checked)
// so that every parent comes before its children. False on a cycle.
bool order_parents_first(const std::vector<int32_t>& parent, std::vector<int32_t>& order) {
  // Follows the parent links from each unplaced node up to a root or a node already placed, then
  // appends that chain backwards. With parents {1, 2, -1} the chain from 0 is 0, 1, 2 and the
  // order becomes 2, 1, 0. Each node joins a chain once, so the work is linear, and deep
  // hierarchies need no recursion.
  const size_t n = parent.size();
  std::vector<uint8_t> state(n, 0);  // 0 new, 1 on the current chain, 2 placed
  std::vector<int32_t> chain;
  order.clear();
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    chain.clear();
    int32_t q = static_cast<int32_t>(i);
    while (q != -1 && state[q] == 0) {
      state[q] = 1;
      chain.push_back(q);
      q = parent[q];
    }
    // Reaching a node still marked 1 means the chain has run into itself: parents {1, 0} go 0, 1
    // and back to 0. Meeting a 2 is fine, since that ancestor is already in the order. On failure
    // the order is left incomplete.
    if (q != -1 && state[q] == 1) return false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      state[*it] = 2;
      order.push_back(*it);
    }
  }
  return true;
}
// The sum is formed in 64 bits, so a large begin plus a large count cannot wrap around into range.
// For n = 10, {8, 2} passes and {8, 3} fails; an empty range at begin 10 passes too.
bool span_ok(const Span& s, size_t n) {
  return s.begin >= 0 && s.count >= 0 && static_cast<uint64_t>(s.begin) + s.count <= n;
}

// Works in stages: header, counts and canvas, then the arrays in table order, then conversions,
// and finally validate(). Within the && chains the order of the calls is the order of the
// sections, so moving, adding or dropping one shifts everything read after it. On false, m may be
// partly filled and must be discarded.
bool Parser::parse(MocData& m, std::string& err) {
  err_ = &err;
  // The length test comes first so that the magic, version and endianness bytes exist before they
  // are looked at.
  if (n_ < kHeaderSize || std::memcmp(d_, "MOC3", 4) != 0) return fail("not a moc3 file (bad magic)");
  m.version = d_[4];
  if (m.version == 0) return fail("invalid moc3 version 0");
  if (m.version > Moc::kLatestSupportedVersion)
    return fail("unsupported moc3 version " + std::to_string(m.version) + " (newest supported is " +
                std::to_string(Moc::kLatestSupportedVersion) + ")");
  if (d_[5] != 0) return fail("big-endian moc3 files are not supported");
  // Must precede the first next_section() call, which reads the table without a length check of
  // its own.
  if (n_ < kMinFileSize) return fail("moc3 file truncated (section table incomplete)");

  const uint32_t count_off = next_section();
  const uint32_t canvas_off = next_section();
  // Versions 1 to 3 have 23 counts, version 4 has 32 and version 5 onwards has 35. Asking for more
  // than the version defines would reject valid older files or read unrelated bytes as counts.
  const size_t count_entries = m.version >= 5 ? kCountEntries : m.version >= 4 ? kBsParts : kMultiplyColors;
  if (count_off < kMinFileSize || count_off > n_ || (n_ - count_off) / 4 < count_entries)
    return fail("count table lies outside the file");
  for (size_t i = 0; i < count_entries; ++i) {
    counts_[i] = u32_at(count_off + 4 * i);
    // No array may hold more elements than the file has bytes.
    if (counts_[i] > n_) return fail("element count out of bounds");
  }
  // The range test has to cover the 20 bytes copied below as five floats.
  if (canvas_off < kMinFileSize || canvas_off > n_ || n_ - canvas_off < 21) return fail("canvas lies outside the file");
  float cv[5];
  std::memcpy(cv, d_ + canvas_off, sizeof cv);
  m.canvas.pixels_per_unit = cv[0];
  m.canvas.origin_x = cv[1];
  m.canvas.origin_y = cv[2];
  m.canvas.width = cv[3];
  m.canvas.height = cv[4];
  // Written as negated comparisons so that NaN fails as well; the upper limit also turns away
  // infinity.
  if (!(cv[0] > 0) || !(cv[0] < 1e30f)) return fail("invalid canvas pixels per unit");

  const auto* c = counts_;
  m.part_count = c[kParts];
  m.deformer_count = c[kDeformers];
  m.warp_count = c[kWarps];
  m.rotation_count = c[kRotations];
  m.mesh_count = c[kMeshes];
  m.parameter_count = c[kParameters];
  m.glue_count = c[kGlues];

  std::vector<int32_t> tmp_i;
  // Receives the visibility columns, whose values are not used further. Reading them still moves
  // the cursor on and checks that they lie within the file, which skip() would not do.
  std::vector<uint8_t> tmp_b;
  std::vector<Span> tmp_s;

  // Parts.
  bool ok = skip() && read_ids("part ids", c[kParts], m, m.part_id_offsets) &&
            read("part bindings", c[kParts], m.part_binding) &&
            read_spans("part keyforms", c[kParts], m.part_keyforms) &&
            read_bool("part visibility", c[kParts], tmp_b) &&
            read_bool("part enabled", c[kParts], m.part_enabled) &&
            read("part parents", c[kParts], m.part_parent);
  // Deformers.
  ok = ok && skip() && read_ids("deformer ids", c[kDeformers], m, m.deformer_id_offsets) &&
       read("deformer bindings", c[kDeformers], m.deformer_binding) &&
       read_bool("deformer visibility", c[kDeformers], tmp_b) &&
       read_bool("deformer enabled", c[kDeformers], m.deformer_enabled) &&
       read("deformer parent parts", c[kDeformers], m.deformer_parent_part) &&
       read("deformer parents", c[kDeformers], m.deformer_parent);
  // Kept as unsigned until the conversions further down, where a single "greater than 1" test
  // catches what would be negative values as well.
  std::vector<uint32_t> types;
  ok = ok && read("deformer types", c[kDeformers], types) &&
       read("deformer specific indices", c[kDeformers], m.deformer_specific);
  // Warp deformers.
  std::vector<uint32_t> rows, cols;
  // Rows and columns go into unsigned temporaries first and reach m.warp_rows and m.warp_cols only
  // after their limits have been checked.
  ok = ok && read("warp bindings", c[kWarps], m.warp_binding) &&
       read_spans("warp keyforms", c[kWarps], m.warp_keyforms) &&
       read("warp vertex counts", c[kWarps], m.warp_vertex_count) && read("warp rows", c[kWarps], rows) &&
       read("warp columns", c[kWarps], cols);
  // Rotation deformers.
  ok = ok && read("rotation bindings", c[kRotations], m.rotation_binding) &&
       read_spans("rotation keyforms", c[kRotations], m.rotation_keyforms) &&
       read("rotation base angles", c[kRotations], m.rotation_base_angle);
  // Art meshes.
  std::vector<uint8_t> flags;
  std::vector<uint32_t> textures;
  ok = ok && skip() && skip() && skip() && skip() && read_ids("art mesh ids", c[kMeshes], m, m.mesh_id_offsets) &&
       read("art mesh bindings", c[kMeshes], m.mesh_binding) &&
       read_spans("art mesh keyforms", c[kMeshes], m.mesh_keyforms) &&
       read_bool("art mesh visibility", c[kMeshes], tmp_b) &&
       read_bool("art mesh enabled", c[kMeshes], m.mesh_enabled) &&
       read("art mesh parent parts", c[kMeshes], m.mesh_parent_part) &&
       read("art mesh parent deformers", c[kMeshes], m.mesh_parent_deformer) &&
       read("art mesh textures", c[kMeshes], textures) && read("art mesh flags", c[kMeshes], flags) &&
       read("art mesh vertex counts", c[kMeshes], m.mesh_vertex_count) &&
       read("art mesh uv begins", c[kMeshes], m.mesh_uv_begin) &&
       read_spans("art mesh indices", c[kMeshes], m.mesh_indices) &&
       read_spans("art mesh masks", c[kMeshes], m.mesh_masks);
  // Parameters.
  ok = ok && skip() && read_ids("parameter ids", c[kParameters], m, m.parameter_id_offsets) &&
       read("parameter maxima", c[kParameters], m.parameter_max) &&
       read("parameter minima", c[kParameters], m.parameter_min) &&
       read("parameter defaults", c[kParameters], m.parameter_default) &&
       read_bool("parameter repeat", c[kParameters], m.parameter_repeat) && skip() &&
       read_spans("parameter bindings", c[kParameters], m.parameter_bindings);
  // Keyforms.
  ok = ok && read("part keyform draw orders", c[kPartKeyforms], m.part_kf_draw_orders) &&
       read("warp keyform opacities", c[kWarpKeyforms], m.warp_kf_opacity) &&
       read("warp keyform positions", c[kWarpKeyforms], m.warp_kf_positions) &&
       read("rotation keyform opacities", c[kRotationKeyforms], m.rot_kf_opacity) &&
       read("rotation keyform angles", c[kRotationKeyforms], m.rot_kf_angle) &&
       read("rotation keyform x", c[kRotationKeyforms], m.rot_kf_x) &&
       read("rotation keyform y", c[kRotationKeyforms], m.rot_kf_y) &&
       read("rotation keyform scales", c[kRotationKeyforms], m.rot_kf_scale) &&
       read_bool("rotation keyform reflect x", c[kRotationKeyforms], m.rot_kf_reflect_x) &&
       read_bool("rotation keyform reflect y", c[kRotationKeyforms], m.rot_kf_reflect_y) &&
       read("art mesh keyform opacities", c[kMeshKeyforms], m.mesh_kf_opacity) &&
       read("art mesh keyform draw orders", c[kMeshKeyforms], m.mesh_kf_draw_order) &&
       read("art mesh keyform positions", c[kMeshKeyforms], m.mesh_kf_positions) &&
       read("keyform positions", c[kKeyformPositions], m.keyform_positions) &&
       read("binding indices", c[kBindingIndices], m.binding_indices);
  std::vector<Span> kb;
  ok = ok && read_spans("keyform bindings", c[kKeyformBindings], kb) &&
       read_spans("parameter binding keys", c[kParameterBindings], m.binding_keys) &&
       read("keys", c[kKeys], m.keys) && read("uvs", c[kUvs], m.uvs) &&
       read("position indices", c[kPositionIndices], m.position_indices) &&
       read("masks", c[kMasks], m.mask_meshes);
  std::vector<Span> groups;
  ok = ok && read_spans("draw order groups", c[kGroups], groups) && skip() &&
       read("draw order group maxima", c[kGroups], m.group_max_order) &&
       read("draw order group minima", c[kGroups], m.group_min_order) &&
       read("draw order object types", c[kGroupObjects], m.object_type) &&
       read("draw order object indices", c[kGroupObjects], m.object_index) &&
       read("draw order object groups", c[kGroupObjects], m.object_self);
  // Glue identifiers are appended to id_chars like the others, but their offsets are not kept in
  // MocData.
  std::vector<uint32_t> glue_ids;
  ok = ok && skip() && read_ids("glue ids", c[kGlues], m, glue_ids) &&
       read("glue bindings", c[kGlues], m.glue_binding) &&
       read_spans("glue keyforms", c[kGlues], m.glue_keyforms) && read("glue mesh a", c[kGlues], m.glue_mesh_a) &&
       read("glue mesh b", c[kGlues], m.glue_mesh_b) && read_spans("glue infos", c[kGlues], m.glue_infos) &&
       read("glue weights", c[kGlueInfos], m.glue_info_weight) &&
       read("glue position indices", c[kGlueInfos], m.glue_info_index) &&
       read("glue intensities", c[kGlueKeyforms], m.glue_kf_intensity);
  // One test is enough for all the chains above: after the first failed read the remaining calls
  // are short-circuited, so the cursor stops there and err_ keeps the name of the section at
  // fault.
  if (!ok) return false;

  // The flags exist from version 2 and their section follows the glue arrays, which is why they
  // are not read with the other warp data. Version 1 files get 0 throughout, meaning two triangles
  // per cell.
  m.warp_quad.assign(c[kWarps], 0);
  if (m.version >= 2 && !read_bool("warp quad flags", c[kWarps], m.warp_quad)) return false;

  // Colours: none before version 4; one run per object in version 4; one index
  // per keyform (multiply and screen separately) from version 5.
  std::vector<int32_t> warp_color_begin, rot_color_begin, mesh_color_begin;
  // Defaults for files before version 4: normal parameters with empty key and blend shape ranges.
  // They let validate() run the same loops over every version.
  m.parameter_type.assign(c[kParameters], kParameterNormal);
  m.parameter_keys.assign(c[kParameters], Span{});
  m.parameter_bs_bindings.assign(c[kParameters], Span{});
  if (m.version >= 4) {
    std::vector<float> r, g, b;
    ok = skip() && read_spans("parameter keys", c[kParameters], m.parameter_keys) &&
         read("warp colour begins", c[kWarps], warp_color_begin) &&
         read("rotation colour begins", c[kRotations], rot_color_begin) &&
         read("art mesh colour begins", c[kMeshes], mesh_color_begin);
    // The file stores each colour table as three separate sections, and this interleaves them. Red
    // {1, 0}, green {0.5, 0} and blue {0, 1} become {1, 0.5, 0, 0, 0, 1}. Multiply has to come
    // before screen, as the cursor meets them in that order. The early return protects the copy
    // loop from channels of unequal length.
    for (auto* dst : {&m.multiply_rgb, &m.screen_rgb}) {
      size_t n = dst == &m.multiply_rgb ? c[kMultiplyColors] : c[kScreenColors];
      ok = ok && read("colour red", n, r) && read("colour green", n, g) && read("colour blue", n, b);
      if (!ok) return false;
      dst->resize(n * 3);
      for (size_t i = 0; i < n; ++i) {
        (*dst)[3 * i] = r[i];
        (*dst)[3 * i + 1] = g[i];
        (*dst)[3 * i + 2] = b[i];
      }
    }
    ok = ok && read("parameter types", c[kParameters], m.parameter_type) &&
         read_spans("parameter blend shape bindings", c[kParameters], m.parameter_bs_bindings);
    std::vector<Span> keys;
    std::vector<int32_t> base;
    ok = ok && read_spans("blend shape parameter bindings", c[kBsParameterBindings], keys) &&
         read("blend shape base keys", c[kBsParameterBindings], base);
    // Needed before the loop below: after a failed read, base may be empty while keys is not, and
    // the loop indexes both by the size of keys.
    if (!ok) return false;
    m.bs_parameter_bindings.resize(c[kBsParameterBindings]);
    for (size_t i = 0; i < keys.size(); ++i) m.bs_parameter_bindings[i] = {keys[i], base[i]};
    std::vector<int32_t> pb;
    std::vector<Span> cons, kfs;
    ok = read("blend shape keyform parameter bindings", c[kBsKeyformBindings], pb) &&
         read_spans("blend shape keyforms", c[kBsKeyformBindings], kfs) &&
         read_spans("blend shape constraints", c[kBsKeyformBindings], cons);
    if (!ok) return false;
    m.bs_keyform_bindings.resize(pb.size());
    for (size_t i = 0; i < pb.size(); ++i) m.bs_keyform_bindings[i] = {pb[i], kfs[i], cons[i]};
    // Consumes three sections per call: the targets, then the begins and counts of the keyform
    // binding ranges. The target indices are not checked until check_shapes, when the number of
    // objects of each kind is at hand.
    auto read_shapes = [&](const char* what, size_t n, std::vector<BlendShape>& out) {
      std::vector<int32_t> target;
      std::vector<Span> bindings;
      if (!read(what, n, target) || !read_spans(what, n, bindings)) return false;
      out.resize(n);
      for (size_t i = 0; i < n; ++i) out[i] = {target[i], bindings[i]};
      return true;
    };
    ok = read_shapes("warp blend shapes", c[kBsWarps], m.bs_warps) &&
         read_shapes("art mesh blend shapes", c[kBsMeshes], m.bs_meshes) &&
         read("blend shape constraint indices", c[kBsConstraintIndices], m.bs_constraint_indices);
    std::vector<int32_t> cparam;
    std::vector<Span> cvals;
    ok = ok && read("blend shape constraint parameters", c[kBsConstraints], cparam) &&
         read_spans("blend shape constraint values", c[kBsConstraints], cvals) &&
         read("blend shape constraint keys", c[kBsConstraintValues], m.bs_constraint_keys) &&
         read("blend shape constraint weights", c[kBsConstraintValues], m.bs_constraint_weights);
    if (!ok) return false;
    m.bs_constraints.resize(cparam.size());
    for (size_t i = 0; i < cparam.size(); ++i) m.bs_constraints[i] = {cparam[i], cvals[i]};
    // From version 5 each keyform names its own multiply and screen colour. Version 4 gives one
    // starting index per object instead, which runs_to_indices expands into these same arrays.
    if (m.version >= 5) {
      ok = read("warp keyform multiply colours", c[kWarpKeyforms], m.warp_kf_multiply) &&
           read("warp keyform screen colours", c[kWarpKeyforms], m.warp_kf_screen) &&
           read("rotation keyform multiply colours", c[kRotationKeyforms], m.rot_kf_multiply) &&
           read("rotation keyform screen colours", c[kRotationKeyforms], m.rot_kf_screen) &&
           read("art mesh keyform multiply colours", c[kMeshKeyforms], m.mesh_kf_multiply) &&
           read("art mesh keyform screen colours", c[kMeshKeyforms], m.mesh_kf_screen) &&
           read_shapes("part blend shapes", c[kBsParts], m.bs_parts) &&
           read_shapes("rotation blend shapes", c[kBsRotations], m.bs_rotations) &&
           read_shapes("glue blend shapes", c[kBsGlues], m.bs_glues);
      if (!ok) return false;
    }
  }

  // Plain conversions.
  m.deformer_type.resize(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    if (types[i] > 1) return fail("unknown deformer type");
    m.deformer_type[i] = static_cast<uint8_t>(types[i]);
  }
  m.warp_rows.resize(rows.size());
  m.warp_cols.resize(cols.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Checked while still unsigned. With at most 4096 cells a side, the narrowing to int32_t and
    // the +1 in the vertex count check cannot overflow.
    if (rows[i] == 0 || cols[i] == 0 || rows[i] > 4096 || cols[i] > 4096) return fail("invalid warp grid size");
    m.warp_rows[i] = static_cast<int32_t>(rows[i]);
    m.warp_cols[i] = static_cast<int32_t>(cols[i]);
  }
  m.mesh_texture.resize(textures.size());
  m.mesh_flags.resize(flags.size());
  for (size_t i = 0; i < textures.size(); ++i) {
    if (textures[i] > 0x7fffffff) return fail("invalid texture number");
    m.mesh_texture[i] = static_cast<int32_t>(textures[i]);
    // Keeps the low four bits, so other bits set in the file do not reach the users of mesh_flags.
    m.mesh_flags[i] = flags[i] & 0x0f;
  }
  m.keyform_bindings.resize(kb.size());
  for (size_t i = 0; i < kb.size(); ++i) m.keyform_bindings[i].bindings = kb[i];
  m.group_objects = groups;

  // Version 4 colour runs become per-keyform indices.
  auto runs_to_indices = [&](const std::vector<Span>& kfs, const std::vector<int32_t>& begins, size_t nkf,
                             std::vector<int32_t>& mul, std::vector<int32_t>& scr) {
    // An object's starting index is spread over its keyforms, with the same index for both tables:
    // keyforms {10, 3} and a colour begin of 5 give entries 10, 11 and 12 the colours 5, 6 and 7.
    // Keyforms outside every object's range keep -1, as do all of them when there are no begins,
    // the case before version 4.
    mul.assign(nkf, -1);
    scr.assign(nkf, -1);
    if (begins.empty()) return true;
    for (size_t o = 0; o < kfs.size(); ++o) {
      // Cannot wait for validate(), because the loop below already writes through this range.
      if (!span_ok(kfs[o], nkf)) return fail("keyform range out of bounds");
      for (int32_t k = 0; k < kfs[o].count; ++k) {
        int64_t ci = static_cast<int64_t>(begins[o]) + k;
        // Capped before narrowing, so a huge begin stays a huge index for the range check to
        // reject instead of wrapping to a plausible one.
        mul[kfs[o].begin + k] = static_cast<int32_t>(std::min<int64_t>(ci, INT32_MAX));
        scr[kfs[o].begin + k] = mul[kfs[o].begin + k];
      }
    }
    return true;
  };
  if (m.version < 5) {
    if (!runs_to_indices(m.warp_keyforms, warp_color_begin, c[kWarpKeyforms], m.warp_kf_multiply, m.warp_kf_screen) ||
        !runs_to_indices(m.rotation_keyforms, rot_color_begin, c[kRotationKeyforms], m.rot_kf_multiply,
                         m.rot_kf_screen) ||
        !runs_to_indices(m.mesh_keyforms, mesh_color_begin, c[kMeshKeyforms], m.mesh_kf_multiply, m.mesh_kf_screen))
      return false;
  }
  return validate(m);
}

// The order of the checks matters, since later ones index through values that earlier ones have
// proved in range. Along the way it fills the derived tables: the parameter owning each binding,
// the parents-first orders, the reversed triangles and the flipped uvs.
bool Parser::validate(MocData& m) {
  const auto* c = counts_;
  const int64_t nparts = m.part_count, ndef = m.deformer_count, nmesh = m.mesh_count;

  // Parameter bindings and keys.
  m.binding_parameter.assign(m.binding_keys.size(), -1);
  for (int32_t p = 0; p < m.parameter_count; ++p) {
    const Span& s = m.parameter_bindings[p];
    if (!span_ok(s, m.binding_keys.size())) return fail("parameter binding range out of bounds");
    for (int32_t i = 0; i < s.count; ++i) m.binding_parameter[s.begin + i] = p;
    if (m.version >= 4 && !span_ok(m.parameter_keys[p], m.keys.size())) return fail("parameter keys out of bounds");
    if (!span_ok(m.parameter_bs_bindings[p], m.bs_parameter_bindings.size()))
      return fail("parameter blend shape bindings out of bounds");
    if (m.parameter_type[p] != kParameterNormal && m.parameter_type[p] != kParameterBlendShape)
      return fail("unknown parameter type");
    // Negated so that a NaN in either limit is rejected too.
    if (!(m.parameter_min[p] <= m.parameter_max[p])) return fail("parameter minimum above maximum");
  }
  // At least one key is required, which also keeps the keyform products below from dropping to 0.
  for (const Span& s : m.binding_keys)
    if (!span_ok(s, m.keys.size()) || s.count < 1) return fail("parameter binding keys out of bounds");
  for (int32_t i : m.binding_indices)
    if (!in_range(i, m.binding_keys.size())) return fail("binding index out of range");

  // Keyform bindings: the number of keyforms they span (product of key counts).
  // Evaluation visits up to that many keyforms per binding and update, so the
  // sum over all bindings is bounded by the keyforms the file actually holds.
  const int64_t total_keyforms = static_cast<int64_t>(m.part_kf_draw_orders.size() + m.warp_kf_opacity.size() +
                                                      m.rot_kf_opacity.size() + m.mesh_kf_opacity.size() +
                                                      m.glue_kf_intensity.size());
  // Twice the keyforms plus bindings, with 64 to spare for small files: 10 keyforms and 4 bindings
  // allow 2 * 14 + 64 = 92.
  const int64_t keyform_budget = 2 * (total_keyforms + static_cast<int64_t>(m.keyform_bindings.size())) + 64;
  int64_t keyform_sum = 0;
  std::vector<int64_t> kb_size(m.keyform_bindings.size());
  for (size_t k = 0; k < m.keyform_bindings.size(); ++k) {
    const Span& s = m.keyform_bindings[k].bindings;
    if (!span_ok(s, m.binding_indices.size())) return fail("keyform binding out of bounds");
    // Starts at 1 because a binding without parameters still stands for one fixed keyform.
    // Parameter bindings with 3 and 2 keys span a 3 by 2 grid, so 6. Testing after each factor
    // stops a long list of bindings before the product can run away.
    int64_t n = 1;
    for (int32_t i = 0; i < s.count; ++i) {
      n *= m.binding_keys[m.binding_indices[s.begin + i]].count;
      if (n > keyform_budget) return fail("keyform binding spans more keyforms than the file holds");
    }
    kb_size[k] = n;
    keyform_sum += n;
    if (keyform_sum > keyform_budget) return fail("keyform bindings span more keyforms than the file holds");
  }
  // Requires exactly one stored keyform for each grid position of the binding, so an offset
  // computed from key indices stays inside the object's own range. The binding index is tested
  // first because kb_size is looked up with it.
  auto check_object = [&](const char* what, int32_t binding, const Span& kf, size_t nkf) {
    if (!in_range(binding, m.keyform_bindings.size()))
      return fail(std::string(what) + ": keyform binding index out of range");
    if (!span_ok(kf, nkf)) return fail(std::string(what) + ": keyforms out of bounds");
    if (kf.count != kb_size[binding]) return fail(std::string(what) + ": keyform count does not match its binding");
    return true;
  };
  // -1 is accepted as "no colour". The division by 3 turns the number of floats into the number of
  // rgb entries. Screen colours need their own check below, as the two tables may differ in
  // length.
  auto check_colors = [&](const std::vector<int32_t>& idx) {
    for (int32_t i : idx)
      if (i != -1 && !in_range(i, m.multiply_rgb.size() / 3)) return fail("keyform colour index out of range");
    return true;
  };
  auto check_screen = [&](const std::vector<int32_t>& idx) {
    for (int32_t i : idx)
      if (i != -1 && !in_range(i, m.screen_rgb.size() / 3)) return fail("keyform colour index out of range");
    return true;
  };

  // Parts and their parent chain.
  for (int32_t p = 0; p < m.part_count; ++p) {
    if (!check_object("part", m.part_binding[p], m.part_keyforms[p], m.part_kf_draw_orders.size())) return false;
    if (m.part_parent[p] != -1 && !in_range(m.part_parent[p], nparts)) return fail("part parent out of range");
  }
  // Runs after the loop because order_parents_first follows parent indices without checking them.
  if (!order_parents_first(m.part_parent, m.part_order)) return fail("cycle in the part hierarchy");

  // Deformers.
  for (int32_t d = 0; d < m.deformer_count; ++d) {
    if (!in_range(m.deformer_binding[d], m.keyform_bindings.size())) return fail("deformer binding out of range");
    if (m.deformer_parent[d] != -1 && !in_range(m.deformer_parent[d], ndef)) return fail("deformer parent out of range");
    if (m.deformer_parent_part[d] != -1 && !in_range(m.deformer_parent_part[d], nparts))
      return fail("deformer part out of range");
    // The specific index points into the warp or the rotation arrays depending on the type, so the
    // same number can be valid for one and out of range for the other.
    const int64_t limit = m.deformer_type[d] == 0 ? m.warp_count : m.rotation_count;
    if (!in_range(m.deformer_specific[d], limit)) return fail("deformer specific index out of range");
  }
  if (!order_parents_first(m.deformer_parent, m.deformer_order)) return fail("cycle in the deformer hierarchy");
  for (int32_t w = 0; w < m.warp_count; ++w) {
    if (!check_object("warp deformer", m.warp_binding[w], m.warp_keyforms[w], m.warp_kf_opacity.size())) return false;
    // A grid of rows by columns cells has one more point than cells in each direction: 3 rows and
    // 4 columns need 4 * 5 = 20 points.
    const int64_t expected = int64_t(m.warp_rows[w] + 1) * (m.warp_cols[w] + 1);
    if (m.warp_vertex_count[w] != expected) return fail("warp deformer vertex count does not match its grid");
  }
  for (int32_t r = 0; r < m.rotation_count; ++r)
    if (!check_object("rotation deformer", m.rotation_binding[r], m.rotation_keyforms[r], m.rot_kf_opacity.size()))
      return false;

  // Art meshes.
  for (int32_t a = 0; a < m.mesh_count; ++a) {
    if (!check_object("art mesh", m.mesh_binding[a], m.mesh_keyforms[a], m.mesh_kf_opacity.size())) return false;
    if (m.mesh_parent_part[a] != -1 && !in_range(m.mesh_parent_part[a], nparts)) return fail("art mesh part out of range");
    if (m.mesh_parent_deformer[a] != -1 && !in_range(m.mesh_parent_deformer[a], ndef))
      return fail("art mesh deformer out of range");
    const int64_t vc = m.mesh_vertex_count[a];
    // Triangle indices are 16-bit, so they cannot address more than 65536 vertices. The limit also
    // keeps the 2 * vc sums small.
    if (vc < 0 || vc > 65536) return fail("art mesh vertex count out of range");
    if (m.mesh_uv_begin[a] < 0 || m.mesh_uv_begin[a] + 2 * vc > static_cast<int64_t>(m.uvs.size()))
      return fail("art mesh uvs out of bounds");
    const Span& ix = m.mesh_indices[a];
    // A count divisible by 3 means whole triangles, which the reversal at the end depends on to
    // give each mesh as many output indices as input ones.
    if (!span_ok(ix, m.position_indices.size()) || ix.count % 3 != 0) return fail("art mesh indices out of bounds");
    for (int32_t i = 0; i < ix.count; ++i)
      if (m.position_indices[ix.begin + i] >= vc) return fail("art mesh index out of range");
    if (!span_ok(m.mesh_masks[a], m.mask_meshes.size())) return fail("art mesh masks out of bounds");
    for (int32_t i = 0; i < m.mesh_masks[a].count; ++i)
      if (!in_range(m.mask_meshes[m.mesh_masks[a].begin + i], nmesh)) return fail("mask art mesh out of range");
  }
  if (!check_colors(m.warp_kf_multiply) || !check_colors(m.rot_kf_multiply) || !check_colors(m.mesh_kf_multiply) ||
      !check_screen(m.warp_kf_screen) || !check_screen(m.rot_kf_screen) || !check_screen(m.mesh_kf_screen))
    return false;

  // Draw order groups: objects in range, no group nested in itself.
  const size_t ngroups = m.group_objects.size();
  // Applied to all groups, including those the walk from group 0 does not reach.
  for (size_t g = 0; g < ngroups; ++g)
    if (!span_ok(m.group_objects[g], m.object_type.size())) return fail("draw order group out of bounds");
  for (size_t o = 0; o < m.object_type.size(); ++o) {
    if (m.object_type[o] == 0) {
      if (!in_range(m.object_index[o], nmesh)) return fail("draw order object out of range");
    } else if (m.object_type[o] == 1) {
      if (!in_range(m.object_index[o], nparts)) return fail("draw order object out of range");
      if (m.object_self[o] != -1 && !in_range(m.object_self[o], ngroups)) return fail("draw order group out of range");
    } else {
      return fail("unknown draw order object type");
    }
  }
  if (ngroups > 0) {
    // Walk the nesting from group 0; every group may be entered once.
    std::vector<uint8_t> seen(ngroups, 0);
    // An explicit stack keeps deep nesting off the call stack.
    std::vector<size_t> stack{0};
    seen[0] = 1;
    while (!stack.empty()) {
      size_t g = stack.back();
      stack.pop_back();
      const Span& s = m.group_objects[g];
      for (int32_t i = 0; i < s.count; ++i) {
        size_t o = s.begin + i;
        if (m.object_type[o] == 1 && m.object_self[o] != -1) {
          size_t sub = m.object_self[o];
          // Stricter than a search for cycles: a group opened by two different parts is refused as
          // well. That makes the reachable groups a tree, so a traversal from group 0 visits each
          // of them at most once.
          if (seen[sub]) return fail("cycle in the draw order groups");
          seen[sub] = 1;
          stack.push_back(sub);
        }
      }
    }
  }

  // Glue.
  for (int32_t g = 0; g < m.glue_count; ++g) {
    if (!check_object("glue", m.glue_binding[g], m.glue_keyforms[g], m.glue_kf_intensity.size())) return false;
    if (!in_range(m.glue_mesh_a[g], nmesh) || !in_range(m.glue_mesh_b[g], nmesh)) return fail("glue art mesh out of range");
    const Span& s = m.glue_infos[g];
    // Weights and vertex indices were read with the same count, so one range check covers both
    // arrays. Entries come in pairs, hence the even count.
    if (!span_ok(s, m.glue_info_weight.size()) || s.count % 2 != 0) return fail("glue infos out of bounds");
    for (int32_t i = 0; i < s.count; ++i) {
      // Within a pair the first entry refers to mesh a and the second to mesh b, so with four
      // entries 0 and 2 are checked against a, and 1 and 3 against b.
      int32_t mesh = (i % 2 == 0) ? m.glue_mesh_a[g] : m.glue_mesh_b[g];
      if (m.glue_info_index[s.begin + i] >= m.mesh_vertex_count[mesh]) return fail("glue vertex out of range");
    }
  }

  // Arrays the runtime copies per object must not be claimed twice, so memory
  // and work stay proportional to the file.
  auto total = [](const std::vector<Span>& spans, int64_t scale = 1) {
    // Each range may be valid on its own while thousands of objects share the same large one.
    // Comparing the sum of the counts with the array size limits that: three ranges of 100 over an
    // array of 100 give 300 and fail. Sums are 64-bit so that they cannot wrap.
    int64_t t = 0;
    for (const Span& sp : spans) t += int64_t(sp.count) * scale;
    return t;
  };
  // Counted in floats, two per vertex, to match the units of uvs and keyform_positions.
  int64_t mesh_vertices = 0, warp_points = 0;
  for (int32_t a = 0; a < m.mesh_count; ++a) mesh_vertices += 2 * int64_t(m.mesh_vertex_count[a]);
  for (int32_t w = 0; w < m.warp_count; ++w) warp_points += 2 * int64_t(m.warp_vertex_count[w]);
  if (mesh_vertices > static_cast<int64_t>(m.uvs.size())) return fail("art meshes claim more vertices than the file holds");
  if (warp_points > static_cast<int64_t>(m.keyform_positions.size()))
    return fail("warp deformers claim more points than the file holds");
  if (total(m.mesh_indices) > static_cast<int64_t>(m.position_indices.size()))
    return fail("art meshes claim more indices than the file holds");
  if (total(m.glue_infos) > static_cast<int64_t>(m.glue_info_weight.size()))
    return fail("glue claims more vertex pairs than the file holds");
  if (total(m.group_objects) > static_cast<int64_t>(m.object_type.size()))
    return fail("draw order groups claim more objects than the file holds");
  if (total(m.parameter_bindings) > static_cast<int64_t>(m.binding_keys.size()))
    return fail("parameters claim more bindings than the file holds");
  if (total(m.parameter_keys) > static_cast<int64_t>(m.keys.size()))
    return fail("parameters claim more keys than the file holds");

  // Blend shapes.
  m.bs_binding_parameter.assign(m.bs_parameter_bindings.size(), -1);
  // These ranges were checked in the first parameter loop, so the writes stay inside the array.
  // Bindings that no parameter claims keep -1.
  for (int32_t p = 0; p < m.parameter_count; ++p) {
    const Span& s = m.parameter_bs_bindings[p];
    for (int32_t i = 0; i < s.count; ++i) m.bs_binding_parameter[s.begin + i] = p;
  }
  // base_key is relative to the binding's own keys, not to the global key array, so it is compared
  // with the count of that range.
  for (const auto& b : m.bs_parameter_bindings)
    if (!span_ok(b.keys, m.keys.size()) || b.keys.count < 1 || !in_range(b.base_key, b.keys.count))
      return fail("blend shape parameter binding out of bounds");
  for (const auto& b : m.bs_keyform_bindings) {
    if (!in_range(b.parameter_binding, m.bs_parameter_bindings.size()))
      return fail("blend shape keyform binding out of range");
    if (!span_ok(b.constraints, m.bs_constraint_indices.size())) return fail("blend shape constraints out of bounds");
    // There must be one delta keyform per key. The upper end of the range is left open here,
    // because it depends on which kind of object the binding is applied to; check_shapes tests it
    // against that kind's arrays.
    if (b.keyforms.begin < 0 || b.keyforms.count != m.bs_parameter_bindings[b.parameter_binding].keys.count)
      return fail("blend shape keyforms do not match their keys");
  }
  for (int32_t i : m.bs_constraint_indices)
    if (!in_range(i, m.bs_constraints.size())) return fail("blend shape constraint index out of range");
  // Constraint keys and weights have equal length, so checking the range against the keys is
  // enough for both.
  for (const auto& cst : m.bs_constraints)
    if (!in_range(cst.parameter, m.parameter_count) || !span_ok(cst.values, m.bs_constraint_keys.size()) ||
        cst.values.count < 1)
      return fail("blend shape constraint out of bounds");
  // Blend shape keyforms live in the target kind's keyform arrays (global indices).
  auto check_shapes = [&](const std::vector<BlendShape>& shapes, int64_t ntarget, size_t nkeyforms) {
    for (const auto& s : shapes) {
      if (!in_range(s.target, ntarget) || !span_ok(s.keyform_bindings, m.bs_keyform_bindings.size()))
        return fail("blend shape out of bounds");
      for (int32_t i = 0; i < s.keyform_bindings.count; ++i)
        if (!span_ok(m.bs_keyform_bindings[s.keyform_bindings.begin + i].keyforms, nkeyforms))
          return fail("blend shape keyforms out of bounds");
    }
    return true;
  };
  // Must be summed over the five kinds together, as they draw on the same array of keyform
  // bindings.
  int64_t shape_bindings = 0;
  for (const auto* shapes : {&m.bs_warps, &m.bs_meshes, &m.bs_parts, &m.bs_rotations, &m.bs_glues})
    for (const auto& sh : *shapes) shape_bindings += sh.keyform_bindings.count;
  if (shape_bindings > static_cast<int64_t>(m.bs_keyform_bindings.size()))
    return fail("blend shapes claim more keyform bindings than the file holds");
  if (!check_shapes(m.bs_warps, m.warp_count, m.warp_kf_opacity.size()) ||
      !check_shapes(m.bs_meshes, m.mesh_count, m.mesh_kf_opacity.size()) ||
      !check_shapes(m.bs_parts, m.part_count, m.part_kf_draw_orders.size()) ||
      !check_shapes(m.bs_rotations, m.rotation_count, m.rot_kf_opacity.size()) ||
      !check_shapes(m.bs_glues, m.glue_count, m.glue_kf_intensity.size()))
    return false;
  // Checks that each keyform's vertex positions lie inside the shared float array, for the
  // objects' own keyforms and for the blend shape deltas. It has to follow check_object and
  // check_shapes, which prove the keyform ranges and targets used here as indices.
  auto check_positions = [&](const std::vector<Span>& own, const std::vector<BlendShape>& shapes,
                             const std::vector<int32_t>& kf_pos, auto vertex_count, const char* what) {
    auto check_one = [&](int32_t k, int64_t vc) {
      const int64_t b = kf_pos[k];
      // The begin counts floats and a vertex takes two. With 4 vertices and begin 10, the array
      // must hold at least 18 floats.
      if (b < 0 || b + 2 * vc > static_cast<int64_t>(m.keyform_positions.size()))
        return fail(std::string(what) + " keyform positions out of bounds");
      return true;
    };
    for (size_t o = 0; o < own.size(); ++o)
      for (int32_t k = 0; k < own[o].count; ++k)
        if (!check_one(own[o].begin + k, vertex_count(o))) return false;
    for (const auto& s : shapes)
      for (int32_t i = 0; i < s.keyform_bindings.count; ++i) {
        const Span& kf = m.bs_keyform_bindings[s.keyform_bindings.begin + i].keyforms;
        for (int32_t k = 0; k < kf.count; ++k)
          if (!check_one(kf.begin + k, vertex_count(s.target))) return false;
      }
    return true;
  };
  if (!check_positions(m.warp_keyforms, m.bs_warps, m.warp_kf_positions,
                       [&](size_t w) { return int64_t(m.warp_vertex_count[w]); }, "warp") ||
      !check_positions(m.mesh_keyforms, m.bs_meshes, m.mesh_kf_positions,
                       [&](size_t a) { return int64_t(m.mesh_vertex_count[a]); }, "art mesh"))
    return false;

  // Triangles, wound the other way round for the y-up model space.
  m.mesh_triangles.clear();
  m.mesh_triangle_begin.resize(m.mesh_count);
  for (int32_t a = 0; a < m.mesh_count; ++a) {
    const Span& ix = m.mesh_indices[a];
    // The begin is taken before the mesh's triangles are appended. No separate count is stored,
    // since it equals mesh_indices[a].count.
    m.mesh_triangle_begin[a] = static_cast<int32_t>(m.mesh_triangles.size());
    for (int32_t i = 0; i + 2 < ix.count; i += 3) {
      const uint16_t* t = m.position_indices.data() + ix.begin + i;
      // Swapping the outer two corners reverses the winding: 4, 7, 9 becomes 9, 7, 4.
      m.mesh_triangles.insert(m.mesh_triangles.end(), {t[2], t[1], t[0]});
    }
  }
  // UVs with v measured upwards.
  m.mesh_uvs.clear();
  m.mesh_uvs_begin.resize(m.mesh_count);
  for (int32_t a = 0; a < m.mesh_count; ++a) {
    m.mesh_uvs_begin[a] = static_cast<int32_t>(m.mesh_uvs.size());
    // Each mesh gets its own copy, so meshes whose source ranges overlap are not flipped twice. A
    // v of 0.25 becomes 0.75, while u is unchanged.
    const float* uv = m.uvs.data() + m.mesh_uv_begin[a];
    for (int32_t v = 0; v < m.mesh_vertex_count[a]; ++v) {
      m.mesh_uvs.push_back(uv[2 * v]);
      m.mesh_uvs.push_back(1.0f - uv[2 * v + 1]);
    }
  }
  (void)c;
  return true;
}

}  // namespace

// Returns null with a message in error on failure, and the half-filled MocData is released. Pass
// an empty string, since the parser does not replace text that is already there. The result is
// const, so its holders can share it without one changing it under another.
std::shared_ptr<const MocData> parse_moc(const uint8_t* data, size_t size, std::string& error) {
  if (data == nullptr) {
    error = "no data";
    return nullptr;
  }
  auto m = std::make_shared<MocData>();
  Parser p(data, size);
  if (!p.parse(*m, error)) return nullptr;
  return m;
}

Moc::Moc() = default;
Moc::~Moc() = default;

// Returns null on failure and writes the reason if error is given; on success error is left
// untouched. The input buffer is not referenced afterwards.
std::unique_ptr<Moc> Moc::load(const uint8_t* data, size_t size, std::string* error) {
  std::string err;
  auto parsed = parse_moc(data, size, err);
  if (!parsed) {
    if (error) *error = err;
    return nullptr;
  }
  std::unique_ptr<Moc> moc(new Moc());
  moc->data_ = std::move(parsed);
  return moc;
}

// Does the same work as load(), including all copies, and then throws the result away. Calling it
// just before load() therefore doubles the cost.
bool Moc::check_consistency(const uint8_t* data, size_t size) {
  std::string err;
  return parse_moc(data, size, err) != nullptr;
}

// Needs just the first five bytes and does not judge the version, so a number that load() would
// refuse is returned as it stands.
uint32_t Moc::peek_version(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 5 || std::memcmp(data, "MOC3", 4) != 0) return kMocVersionUnknown;
  return data[4];
}

// Requires data_ to be set, which load() does before it hands out the object.
uint32_t Moc::version() const { return data_->version; }

}  // namespace l2d
