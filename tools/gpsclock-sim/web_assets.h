// The page's files, built into the binary from tools/gpsclock-sim/web.
#pragma once

#include <cstddef>

namespace gpsclock_sim {

struct WebAsset {
  const char* path;  // "/index.html"
  const char* type;  // its Content-Type
  const unsigned char* data;
  std::size_t size;
};

extern const WebAsset kWebAssets[];
extern const std::size_t kWebAssetCount;

}  // namespace gpsclock_sim
