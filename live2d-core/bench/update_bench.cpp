// Figures of the runtime per sample model: time of one update with every
// parameter moving each frame (as a display layer drives it), load time, and
// the memory a loaded moc and a model hold.
//   l2d_core_bench [--benchmark_filter=Update]   (samples: NUVOLET_LIVE2D_SAMPLES)
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "l2d/core.hpp"

// Live heap bytes, to measure what a moc and a model keep.
static std::atomic<long long> g_live_bytes{0};

// Counts the usable size of the block, not n, because operator delete can ask for the same figure
// again. A request for 0 bytes asks for 1, since malloc(0) may return null, which would be taken
// for lack of memory.
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live_bytes += static_cast<long long>(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the block is freed.
  g_live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

const char* const kModels[] = {"Mao", "Hiyori", "Haru", "Rice", "Natori"};

// The environment variable, if not empty, overrides the built-in folder. A file that cannot be
// opened gives an empty vector here, not an error.
std::vector<uint8_t> read_moc(const std::string& model) {
  const char* env = std::getenv("NUVOLET_LIVE2D_SAMPLES");
  const std::string dir = env && *env ? env : L2D_SAMPLES_DIR;
  std::ifstream in(dir + "/" + model + "/" + model + ".moc3", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void BM_Update(benchmark::State& state, const std::string& name) {
  auto bytes = read_moc(name);
  auto moc = l2d::Moc::load(bytes.data(), bytes.size(), nullptr);
  if (!moc) {
    state.SkipWithError("sample missing or rejected");
    return;
  }
  auto model = l2d::Model::create(*moc);
  const int32_t n = model->parameter_count();
  const float* lo = model->parameter_minimum_values();
  const float* hi = model->parameter_maximum_values();
  float* values = model->parameter_values();
  int64_t frame = 0;
  for (auto _ : state) {
    // Every parameter sweeps its range at its own pace.
    for (int32_t i = 0; i < n; ++i) {
      // s stays within 0 to 1, so each value stays between its minimum and maximum. At frame 0
      // parameter 0 has s = 0.5, the middle of its range; its phase grows by 0.05 per frame, that
      // of parameter 10 by 0.05 * 2.3 = 0.115.
      const float s = 0.5f + 0.5f * std::sin(0.05f * static_cast<float>(frame) * (1.0f + 0.13f * i) + i);
      values[i] = lo[i] + (hi[i] - lo[i]) * s;
    }
    model->reset_dynamic_flags();
    model->update();
    // Keeps the compiler from treating the result as unused.
    benchmark::DoNotOptimize(model->drawable_vertex_positions()[0]);
    ++frame;
  }
  state.counters["drawables"] = model->drawable_count();
  state.counters["parameters"] = n;
}

void BM_Load(benchmark::State& state, const std::string& name) {
  auto bytes = read_moc(name);
  long long moc_bytes = 0, model_bytes = 0;
  for (auto _ : state) {
    // The moc and model of the previous round are already destroyed here, so each round starts
    // from its own baseline.
    const long long before = g_live_bytes;
    auto moc = l2d::Moc::load(bytes.data(), bytes.size(), nullptr);
    if (!moc) {
      state.SkipWithError("sample missing or rejected");
      return;
    }
    const long long after_moc = g_live_bytes;
    auto model = l2d::Model::create(*moc);
    // Memory taken and freed again during creation cancels out, leaving what the model keeps. The
    // counters show the last round.
    model_bytes = g_live_bytes - after_moc;
    moc_bytes = after_moc - before;
    benchmark::DoNotOptimize(model.get());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["moc_bytes"] = static_cast<double>(moc_bytes);
  state.counters["model_bytes"] = static_cast<double>(model_bytes);
}

int register_all() {
  for (const char* m : kModels) {
    benchmark::RegisterBenchmark((std::string("Update/") + m).c_str(), BM_Update, std::string(m))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("Load/") + m).c_str(), BM_Load, std::string(m))
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}
// Initialised before main runs, so the benchmarks are registered by the time the library looks for
// them; the value itself only gives the call a place.
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
