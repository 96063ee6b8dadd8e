// Item and model loading next to the libraries underneath them, in one run:
// - ItemsLoad: ItemManager::Initialize1 over a generated "items.xml" of 10,000 items of every common
//   kind, next to PugixmlParse, pugixml loading the same file alone (what the reader adds on top of
//   parsing);
// - ModelBody: a model body decoded by our LZMA wrapper (DecompressDataLZMA), next to liblzma's
//   decoder of the same ".lzma" blob.
// Prints ours over theirs for each pair at the end (1.0 = as fast; the items pair is always above 1,
// since loading includes parsing).
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "common/algorithms.h"
#include "common/logger.h"
#include "content/items.h"
#include "content/xmlmodification.h"

namespace {

constexpr int ItemCount = 10000;

std::string Folder() {
  static const std::string folder = [] {
    const auto path = std::filesystem::temp_directory_path() / ("vs_bench_items_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path.string() + "/";
  }();
  return folder;
}

// 10,000 items: blocks with automatic numbers, foods, potions, weapons, armour, models with
// variations, plain items with upgrade slots.
void WriteItemFile() {
  std::ofstream out(Folder() + "items.xml");
  out << "<items>\n<cooldown ID=\"1\" Name=\"Meal\" Cooldown=\"1000\"/>\n";
  for (int i = 0; i < ItemCount; ++i) {
    const int id = 100000 + i;
    out << "<item Name=\"Item" << i << "\" ID=\"" << id << "\" Quality=\"common\" SellPrice=\"" << (i % 500)
        << "\" SellPriceScalingLevel=\"" << (i % 40) << "\" ";
    switch (i % 8) {
      case 0:
        out << "Type=\"block\"><blockType>solid</blockType><blockID>" << (i % 1000) << "</blockID><canContainOre/>";
        break;
      case 1:
        out << "Type=\"food\" Cooldown=\"Meal\"><healthRegeneration Type=\"Percent\">5</healthRegeneration>"
               "<hungerRegeneration Type=\"Absolute\">30</hungerRegeneration><stackSize>20</stackSize>";
        break;
      case 2:
        out << "Type=\"potion\"><manaRegeneration Type=\"Percent\">20</manaRegeneration><maxLevel>30</maxLevel>";
        break;
      case 3:
        out << "Type=\"weapon\"><weapon Type=\"Sword\"/><stat Name=\"Haste\" Factor=\"0.3\"/>"
               "<modifier Name=\"OnHit\" Value=\"2\"/><durability Amount=\"100\"/>";
        break;
      case 4:
        out << "Type=\"armor\"><armor Type=\"Plate\" Slot=\"Legs\"/><stat Name=\"CriticalHit\" Factor=\"0.2\"/>";
        break;
      case 5:
        out << "Type=\"model\"><fileName>models/m" << i << ".vmod</fileName><itemStorage Count=\"8\"/>"
               "<growth Count=\"4\"/><variations SlotName=\"s\" Bits=\"2\" Value=\"{Self:IsActive()}\">"
               "<v ID=\"0\"><mesh Name=\"a\"/></v><v ID=\"1\"><mesh Name=\"b\"/></v></variations>";
        break;
      case 6:
        out << "Type=\"item\"><repairs Type=\"Metal\" Amount=\"3\"/><upgradeSlot Probability=\"0.5\">"
               "<option Name=\"Gem\" MaxLevel=\"30\"/><option Name=\"Rune\" MinLevel=\"31\"/></upgradeSlot>";
        break;
      default:
        out << "Type=\"bag\"><maxItems>16</maxItems>";
        break;
    }
    out << "</item>\n";
  }
  out << "</items>\n";
  std::ofstream(Folder() + "weapontypes.xml")
      << "<w><type Name=\"Sword\" MainStat=\"Strength\" Hand=\"OneHanded\"/></w>";
  std::ofstream(Folder() + "armortypes.xml") << "<a><material Name=\"Plate\" MainStat=\"Strength\"/></a>";
}

void ResetRegistries() {
  ItemManager::Items.clear();
  ItemManager::SolidBlocks.fill({});
  ItemManager::GroundTypes.clear();
  ItemManager::GroundTypeNames.clear();
  ItemManager::Cooldowns.clear();
  ItemManager::FunctionsOnInitialize2.clear();
  ItemWeapon::WeaponTypes.clear();
  ItemWeapon::WeaponTypesIndices.clear();
  ItemArmor::ArmorMaterials.clear();
  ItemArmor::ArmorMaterialsIndices.clear();
  ItemEquipment::SecondaryStatFactors.clear();
  ItemManager::doc.reset();
}

void Ours_ItemsLoad(benchmark::State& state) {
  ItemManager::DataFolder = Folder();
  for (auto _ : state) {
    state.PauseTiming();
    ResetRegistries();
    state.ResumeTiming();
    ItemManager::Initialize1();
  }
  state.counters["items"] = double(ItemManager::Items.size());
  ResetRegistries();
}

void Pugixml_ItemsLoad(benchmark::State& state) {
  const std::string path = Folder() + "items.xml";
  for (auto _ : state) {
    pugi::xml_document document;
    benchmark::DoNotOptimize(document.load_file(path.c_str()));
  }
}

// A model body of 256 KiB: mesh headers, names and box records with realistic repetition.
std::vector<unsigned char> const& Blob() {
  static const std::vector<unsigned char> blob = [] {
    std::vector<unsigned char> body;
    std::mt19937 random(7);
    while (body.size() < (256u << 10)) {
      for (int i = 0; i < 76; ++i) body.push_back(static_cast<unsigned char>(i < 16 ? random() % 4 : 0));
      const std::string name = "mesh_" + std::to_string(random() % 64);
      body.insert(body.end(), name.begin(), name.end());
      for (int i = 0; i < 400; ++i) body.push_back(static_cast<unsigned char>(random() % 16));
    }
    std::vector<unsigned char> packed;
    CompressDataLZMA(body.data(), body.size(), packed);
    return packed;
  }();
  return blob;
}

void Ours_ModelBody(benchmark::State& state) {
  std::vector<unsigned char> out;
  for (auto _ : state) {
    out.clear();
    if (!DecompressDataLZMA(Blob().data(), Blob().size(), out, 1ul << 30)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void Liblzma_ModelBody(benchmark::State& state) {
  std::vector<unsigned char> out(512u << 10);
  std::size_t produced = 0;
  for (auto _ : state) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) state.SkipWithError("no decoder");
    stream.next_in = Blob().data();
    stream.avail_in = Blob().size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    if (result != LZMA_STREAM_END && result != LZMA_OK) state.SkipWithError("decode failed");
    produced = out.size() - stream.avail_out;
    lzma_end(&stream);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(produced));
}

// Keeps each run's time per iteration so that the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        Times[run.benchmark_name().substr(0, run.benchmark_name().find('/'))] =
            run.real_accumulated_time / double(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

BENCHMARK(Ours_ItemsLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Pugixml_ItemsLoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Ours_ModelBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(Liblzma_ModelBody)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  WriteItemFile();
  XmlModification::Path = Folder() + "modify.xml";  // absent: nothing to apply
  Blob();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOurs / library (time per operation):\n");
  for (auto const& [ours, theirs, label] :
       {std::tuple<char const*, char const*, char const*>{"Ours_ItemsLoad", "Pugixml_ItemsLoad",
                                                          "items.xml load / parse alone"},
        {"Ours_ModelBody", "Liblzma_ModelBody", "model body, wrapper / liblzma"}}) {
    const auto a = reporter.Times.find(ours);
    const auto b = reporter.Times.find(theirs);
    if (a != reporter.Times.end() && b != reporter.Times.end() && b->second > 0)
      std::printf("  %-32s %6.2f\n", label, a->second / b->second);
  }
  std::filesystem::remove_all(Folder());
  benchmark::Shutdown();
  return 0;
}
