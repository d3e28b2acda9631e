#include "models/texture_sizes.hpp"

#include <array>
#include <fstream>

#include "http/validation.hpp"
#include "nuvolet/common/png_size.hpp"
#include "nuvolet/common/texture_budget.hpp"

namespace nuvolet::backend {

namespace fs = std::filesystem;

namespace {

// Pixels in the Chinese way of counting large numbers, to a tenth of 万 (ten thousand): "6710.8 万"
// rather than "67108864". A total is rounded up and a limit down, so a total over the limit never
// reads as equal to it.
std::string in_ten_thousands(uint64_t pixels, bool round_up) {
  uint64_t tenths = (pixels + (round_up ? 999 : 0)) / 1000;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10) text += "." + std::to_string(tenths % 10);
  return text + " 万";
}

}  // namespace

std::optional<TextureSize> png_size(const fs::path& file) {
  std::array<uint8_t, 24> head{};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  auto size = common::png_size(head.data(), head.size());
  // The format allows sides of 1 to 2^31 - 1.
  if (!size || size->width == 0 || size->height == 0 || size->width > 0x7fffffffu || size->height > 0x7fffffffu)
    return std::nullopt;
  return TextureSize{size->width, size->height};
}

void check_texture_budget(const fs::path& folder, const std::vector<std::string>& textures) {
  using common::kMaxTextureSide;
  using common::kModelTexturePixelBudget;
  uint64_t total = 0;
  for (auto& ref : textures) {
    auto size = png_size(folder / ref);
    if (!size) throw ApiError(422, "贴图“" + ref + "”无法解码，需要有效的 PNG 图片。");
    if (size->width > kMaxTextureSide || size->height > kMaxTextureSide)
      throw ApiError(422, "贴图“" + ref + "”的尺寸为 " + std::to_string(size->width) + " × " +
                              std::to_string(size->height) + "，超过了单张贴图 " + std::to_string(kMaxTextureSide) +
                              " × " + std::to_string(kMaxTextureSide) + " 的上限，无法导入。");
    total += uint64_t{size->width} * size->height;
  }
  if (total > kModelTexturePixelBudget) {
    constexpr uint64_t kPage = 4096 * 4096;
    std::string pages = kModelTexturePixelBudget % kPage == 0
                            ? "（相当于 " + std::to_string(kModelTexturePixelBudget / kPage) + " 张 4096 × 4096 的贴图）"
                            : "";
    throw ApiError(422, "模型的贴图合计 " + in_ten_thousands(total, true) + "像素，超过了每个模型 " +
                            in_ten_thousands(kModelTexturePixelBudget, false) + "像素的上限" + pages + "，无法导入。");
  }
}

}  // namespace nuvolet::backend
