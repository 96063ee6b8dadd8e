// Serialization throughput over a record mix like the server's traffic (ids, positions, small
// flags, a name, an item blob and a list of ids), next to a hand-written memcpy + byte-swap
// encoder of the same bytes with no bounds checks. The ratios are printed at the end.
#include "common/serialization.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>

namespace
{
using Record = std::tuple<uint64_t, double, double, double, float, float, uint32_t, uint16_t, uint8_t, bool,
	std::string, std::vector<uint8_t>, std::vector<uint64_t>>;

std::vector<Record> const& Records()
{
	static std::vector<Record> const records = [] {
		std::mt19937_64 random(12345);
		std::vector<Record> out(2048);
		for (auto& r : out)
		{
			std::string name(4 + random() % 20, 'a');
			for (char& ch : name)
				ch = char('a' + random() % 26);
			std::vector<uint8_t> blob(random() % 128);
			for (auto& b : blob)
				b = uint8_t(random());
			std::vector<uint64_t> ids(random() % 16);
			for (auto& id : ids)
				id = random();
			r = Record(random(), double(random() % 100000) / 7, double(random() % 1000) / 3, -double(random() % 9999),
				float(random() % 360), float(random() % 90), uint32_t(random()), uint16_t(random()), uint8_t(random()),
				random() & 1, std::move(name), std::move(blob), std::move(ids));
		}
		return out;
	}();
	return records;
}

uint64_t TotalSize()
{
	uint64_t total = 0;
	for (auto const& r : Records())
		total += Network::GetSerializedSize(r);
	return total;
}

// ---- Baseline: the same bytes, written and read without any checks ------------------------

template<class T>
inline uint8_t* Put(uint8_t* p, T value)
{
	Network::detail::StoreBig(p, value);
	return p + sizeof(T);
}
template<class T>
inline uint8_t const* Get(uint8_t const* p, T& value)
{
	value = Network::detail::LoadBig<T>(p);
	return p + sizeof(T);
}

uint8_t* BaselineWrite(uint8_t* p, Record const& r)
{
	auto const& [id, x, y, z, yaw, pitch, flags, level, kind, alive, name, blob, ids] = r;
	p = Put(p, id);
	p = Put(p, x);
	p = Put(p, y);
	p = Put(p, z);
	p = Put(p, yaw);
	p = Put(p, pitch);
	p = Put(p, flags);
	p = Put(p, level);
	*p++ = kind;
	*p++ = alive ? 1 : 0;
	std::memcpy(p, name.c_str(), name.size() + 1);
	p += name.size() + 1;
	p = Put(p, uint64_t(blob.size()));
	std::memcpy(p, blob.data(), blob.size());
	p += blob.size();
	p = Put(p, uint64_t(ids.size()));
	for (uint64_t v : ids)
		p = Put(p, v);
	return p;
}

uint8_t const* BaselineRead(uint8_t const* p, Record& r)
{
	auto& [id, x, y, z, yaw, pitch, flags, level, kind, alive, name, blob, ids] = r;
	p = Get(p, id);
	p = Get(p, x);
	p = Get(p, y);
	p = Get(p, z);
	p = Get(p, yaw);
	p = Get(p, pitch);
	p = Get(p, flags);
	p = Get(p, level);
	kind = *p++;
	alive = *p++ != 0;
	std::size_t const length = std::strlen(reinterpret_cast<char const*>(p));
	name.assign(reinterpret_cast<char const*>(p), length);
	p += length + 1;
	uint64_t count;
	p = Get(p, count);
	blob.assign(p, p + count);
	p += count;
	p = Get(p, count);
	ids.resize(count);
	for (auto& v : ids)
		p = Get(p, v);
	return p;
}

// ---- Benchmarks ------------------------------------------------------------------------------

void BM_Serialize(benchmark::State& state)
{
	std::vector<uint8_t> out(TotalSize());
	for (auto _ : state)
	{
		Network::Buffer_t cursor(out.data(), out.size());
		for (auto const& r : Records())
			cursor = Network::Serialize(cursor, r);
		benchmark::DoNotOptimize(cursor);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
}
BENCHMARK(BM_Serialize);

void BM_BaselineWrite(benchmark::State& state)
{
	std::vector<uint8_t> out(TotalSize());
	for (auto _ : state)
	{
		uint8_t* p = out.data();
		for (auto const& r : Records())
			p = BaselineWrite(p, r);
		benchmark::DoNotOptimize(p);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
}
BENCHMARK(BM_BaselineWrite);

void BM_SerializeGrowing(benchmark::State& state)
{
	uint64_t const total = TotalSize();
	for (auto _ : state)
	{
		Network::DynamicBuffer_t buffer;
		buffer.m_Data.reserve(total);
		for (auto const& r : Records())
			Network::Serialize(buffer, r);
		benchmark::DoNotOptimize(buffer.m_Data.data());
	}
	state.SetBytesProcessed(int64_t(state.iterations() * total));
}
BENCHMARK(BM_SerializeGrowing);

std::vector<uint8_t> Encoded()
{
	std::vector<uint8_t> out(TotalSize());
	Network::Buffer_t cursor(out.data(), out.size());
	for (auto const& r : Records())
		cursor = Network::Serialize(cursor, r);
	return out;
}

// Both readers refill the same records, so strings and vectors reuse their memory; the
// serialization readers append to containers, so those are cleared first.
void BM_Deserialize(benchmark::State& state)
{
	std::vector<uint8_t> const in = Encoded();
	std::vector<Record> records(Records().size());
	for (auto _ : state)
	{
		Network::CBuffer_t cursor(in);
		for (auto& r : records)
		{
			std::get<11>(r).clear();
			std::get<12>(r).clear();
			cursor = Network::Deserialize(cursor, r);
		}
		benchmark::DoNotOptimize(cursor);
		benchmark::ClobberMemory();
	}
	if (records != Records())
		state.SkipWithError("read back differs");
	state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_Deserialize);

void BM_BaselineRead(benchmark::State& state)
{
	std::vector<uint8_t> const in = Encoded();
	std::vector<Record> records(Records().size());
	for (auto _ : state)
	{
		uint8_t const* p = in.data();
		for (auto& r : records)
			p = BaselineRead(p, r);
		benchmark::DoNotOptimize(p);
		benchmark::ClobberMemory();
	}
	if (records != Records())
		state.SkipWithError("read back differs");
	state.SetBytesProcessed(int64_t(state.iterations() * in.size()));
}
BENCHMARK(BM_BaselineRead);

// Console output as usual, plus the throughput ratios once every run is in.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
	void ReportRuns(std::vector<Run> const& runs) override
	{
		for (auto const& run : runs)
		{
			auto it = run.counters.find("bytes_per_second");
			if (it != run.counters.end())
				m_Rates[run.benchmark_name()] = it->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
	void Finalize() override
	{
		ConsoleReporter::Finalize();
		Ratio("BM_Serialize", "BM_BaselineWrite");
		Ratio("BM_SerializeGrowing", "BM_BaselineWrite");
		Ratio("BM_Deserialize", "BM_BaselineRead");
	}

private:
	void Ratio(char const* measured, char const* baseline)
	{
		auto m = m_Rates.find(measured);
		auto b = m_Rates.find(baseline);
		if (m == m_Rates.end() || b == m_Rates.end() || b->second <= 0)
			return;
		std::printf("%-20s %8.1f MB/s  vs %-16s %8.1f MB/s  ratio %.2f\n", measured, m->second / 1e6, baseline,
			b->second / 1e6, m->second / b->second);
	}
	std::map<std::string, double> m_Rates;
};
} // namespace

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
