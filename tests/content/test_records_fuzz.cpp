// Replays the record fuzz corpus (tests/content/fuzz/corpus) through the fuzz entry, so every test
// run reads the inputs the fuzzer found interesting under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "records_fuzz.h"

TEST(RecordFuzzCorpus, EveryInputReadsSafely) {
  const std::filesystem::path corpus = std::filesystem::path(VS_TEST_DATA_DIR) / "fuzz" / "corpus";
  std::size_t inputs = 0;
  for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    RecordsFuzz::ParseOne(bytes.data(), bytes.size());
    ++inputs;
  }
  EXPECT_GT(inputs, 0u);
}
