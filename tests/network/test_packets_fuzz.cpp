// Replays the fuzz corpus (tests/network/fuzz/corpus) through the fuzz entry, so every
// test run reads the inputs the fuzzer found interesting under the sanitizers.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_packets_examples.h"
#include "test_packets_fuzz.h"

namespace
{
std::filesystem::path CorpusFolder()
{
	return std::filesystem::path(VS_TEST_DATA_DIR) / "fuzz" / "corpus";
}
} // namespace

TEST(PacketFuzzCorpus, EveryInputReadsSafely)
{
	size_t inputs = 0;
	for (auto const& entry : std::filesystem::directory_iterator(CorpusFolder()))
	{
		std::ifstream file(entry.path(), std::ios::binary);
		std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
		SCOPED_TRACE(entry.path().filename().string());
		PacketFuzz::ReadPacket(bytes.data(), bytes.size());
		++inputs;
	}
	EXPECT_GT(inputs, 100u);
}

// Writes the seed corpus from the catalogue's examples:
//   test_network --gtest_also_run_disabled_tests --gtest_filter='*WriteSeedCorpus*'
TEST(PacketFuzzCorpus, DISABLED_WriteSeedCorpus)
{
	std::filesystem::create_directories(CorpusFolder());
	auto write = [](std::string const& name, uint8_t selector, std::vector<uint8_t> const& payload) {
		std::ofstream file(CorpusFolder() / name, std::ios::binary);
		file.put(char(selector));
		file.write(reinterpret_cast<char const*>(payload.data()), std::streamsize(payload.size()));
	};
	auto const& targets = PacketFuzz::DirectTargets();
	for (PacketExamples::Case const& c : PacketExamples::AllCases())
	{
		std::vector<uint8_t> const payload = c.Encode();
		write("seed-" + c.Name, uint8_t(c.Type), payload);
		for (size_t i = 0; i < targets.size(); ++i)
			if (targets[i].Type == c.Type)
				write("seed-" + c.Name + "-" + std::to_string(i), uint8_t(PacketFuzz::TableSelectors + i), payload);
	}
}
