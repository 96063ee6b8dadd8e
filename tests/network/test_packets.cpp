// The packet catalogue: sizes, round trips and wire bytes of every packet class, and the
// behaviour of the few classes that do more than carry fields.
#include <thread>

#include "test_packets_examples.h"

using namespace PacketExamples;

namespace
{
std::vector<uint8_t> Hex(std::string const& text)
{
	std::vector<uint8_t> bytes;
	std::string digits;
	for (char c : text)
		if (std::isxdigit(static_cast<unsigned char>(c)))
			digits += c;
	for (size_t i = 0; i + 1 < digits.size(); i += 2)
		bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
	return bytes;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, std::string const& text)
{
	a.insert(a.end(), text.begin(), text.end());
	return a;
}

template<class P>
SharedPointer<P> ReceivedAs(NP_Type type, std::vector<uint8_t> const& payload)
{
	SharedPointer<NetworkPacket> packet = Received(&Make<P>, type, payload);
	packet->DoJob();
	return packet.template DynamicCast<P>();
}

Case const& FindCase(std::string const& name)
{
	for (Case const& c : AllCases())
		if (c.Name == name)
			return c;
	throw std::runtime_error("no example " + name);
}
} // namespace

// Every class: the size of the protocol's table for a filled example, and a round trip
// through the receive side that keeps every byte (so every field).
TEST(PacketCatalogue, EveryClassHasItsTableSizeAndRoundTrips)
{
	for (Case const& c : AllCases())
	{
		SCOPED_TRACE(c.Name);
		std::vector<uint8_t> const payload = c.Encode();
		EXPECT_EQ(payload.size(), c.ExpectedSize);
		SharedPointer<NetworkPacket> received = Received(c.Make, c.Type, payload);
		EXPECT_EQ(ReadAndWriteBack(*received, payload), payload);
	}
}

// Wire bytes of one packet of each topic, written out by hand from the field tables.
TEST(PacketCatalogue, GoldenBytes)
{
	struct Golden
	{
		char const* Name;
		std::vector<uint8_t> Bytes;
	};
	std::vector<Golden> const goldens = {
		// character id, language "en_GB" and its zero byte
		{"EnterWorld", Concat(Hex("11 22 33 44 55 66 77 88"), std::string("en_GB\0", 6))},
		// value 1, account flags 2, account id 3
		{"GameServerLoginInfo", Hex("0000000000000001 0000000000000002 0000000000000003")},
		// amount 5000, start 1000500, duration 5000
		{"AddUniverseTime", Hex("0000000000001388 00000000000F4434 0000000000001388")},
		// model position x -1, w 7, y 100, z 2: written as x, w, y, z
		{"InteractModel", Hex("FFFFFFFFFFFFFFFF 00000007 00000064 0000000000000002")},
		// cast value 160, reason 3
		{"AbortCast", Hex("000000A0 03")},
		// amount 1234, then the name without terminator
		{"Currency", Concat(Hex("00000000000004D2"), "gold")},
		// quest words, sharer
		{"ShareQuest", Hex("00000000000000D0 00000000000000D1 00000000000000D2")},
		// sender 211, parameter 212, type 3, text
		{"ChatMessage", Concat(Hex("00000000000000D3 000000D4 03"), "hello")},
		// kind 0 experience 220; kind 7 currency "gold\0" amount 221
		{"AtomicPlayerAction", Concat(Concat(Hex("00 000000DC 07"), std::string("gold\0", 5)), "")},
	};
	for (Golden const& g : goldens)
	{
		SCOPED_TRACE(g.Name);
		std::vector<uint8_t> expected = g.Bytes;
		if (std::string(g.Name) == "AtomicPlayerAction")
		{
			std::vector<uint8_t> const amount = Hex("00000000000000DD");
			expected.insert(expected.end(), amount.begin(), amount.end());
		}
		EXPECT_EQ(FindCase(g.Name).Encode(), expected);
	}
}

TEST(PacketCatalogue, SendingConstructorsFillTheHeader)
{
	NetworkPacketItem item(SharedPointer<Player_t>(), 5, {1, 2, 3, 4, 5}, 0, 1, 2, 3, 99);
	EXPECT_EQ(item.GetType(), 20u);
	EXPECT_EQ(item.m_Header.m_AnsweredPacketID, 99u);
	EXPECT_EQ(item.EnsurePayloadSize(), 28u);

	NetworkPacketWrongSalt wrong(NetworkPacketID(1, ~0ull), SharedPointer<Player_t>(), 3, "");
	EXPECT_EQ(wrong.GetType(), 3u);
	EXPECT_EQ(wrong.EnsurePayloadSize(), 0u); // an empty stored salt has an empty payload

	NetworkPacketRecipeLearned recipes(NetworkPacketID(1, ~0ull), SharedPointer<Player_t>(), 0);
	EXPECT_EQ(recipes.GetType(), 62u);
	EXPECT_EQ(recipes.EnsurePayloadSize(), 8u);

	NetworkPacketEventSend events(SharedPointer<Player_t>(), 3, 17);
	EXPECT_EQ(events.EnsurePayloadSize(), 12u);
	EXPECT_EQ(events.m_Header.m_AnsweredPacketID, 17u);

	NetworkPacketCharacterInteractModel starts(true, true, 9, 2, TerrainModelPosition_t::None());
	EXPECT_EQ(starts.m_Flags, 3);
	NetworkPacketCharacterInteractModel stops(false, false, 9, 2, TerrainModelPosition_t::None());
	EXPECT_EQ(stops.m_Flags, 0);
}

// Optional and kind-dependent parts of a layout.
TEST(PacketCatalogue, OptionalFields)
{
	NetworkPacketServerInfoOnline online(SharedPointer<Player_t>(), MakeHeader(104, ~0ull));
	online.m_Address = "a";
	uint64_t const withIdentifier = online.GetSerializedSize();
	online.m_Flags = NetworkPacketServerInfoOnline::FlagNoLoginIdentifier;
	EXPECT_EQ(withIdentifier - online.GetSerializedSize(), 64u);

	NetworkPacketGameServerLoginEx login(SharedPointer<Player_t>(), MakeHeader(64, ~0ull));
	login.m_Signature = {1, 2, 3};
	login.m_Flags = 0;
	std::vector<uint8_t> const plain = SentPayload(login);
	EXPECT_EQ(std::vector<uint8_t>(plain.end() - 3, plain.end()), (std::vector<uint8_t>{1, 2, 3}));
	NetworkPacketGameServerLoginEx pooled(SharedPointer<Player_t>(), MakeHeader(64, ~0ull));
	pooled.m_Signature = {1, 2, 3};
	pooled.m_Flags = 0x10;
	EXPECT_EQ(pooled.GetSerializedSize(), plain.size() + 64);

	for (uint8_t kind : {4, 0, 3})
	{
		NetworkPacketFriendData data(SharedPointer<Player_t>(), MakeHeader(125, ~0ull));
		data.m_Kind = kind;
		data.m_Name = "somebody";
		data.m_Note = "note";
		uint64_t const expected = kind == 4 ? 10 : kind == 0 ? 67 + 12 : 84 + 12;
		EXPECT_EQ(data.GetSerializedSize(), expected) << int(kind);
	}

	// The third quest word travels only with header type 52.
	NetworkPacketQuestID quest(NetworkPacketID(1, ~0ull), SharedPointer<Player_t>(), 50, 1, 2);
	quest.m_Word3 = 3;
	EXPECT_EQ(quest.GetSerializedSize(), 16u);
}

// A received payload that ends early keeps the missing fields at their start values; a
// failed field does not move the cursor, so the next field is tried on the same bytes.
TEST(PacketCatalogue, ShortPayloadsKeepStartValues)
{
	std::vector<uint8_t> const hashOnly(64, 0xAB);
	auto login = ReceivedAs<NetworkPacketLoginUserPW>(0, hashOnly);
	EXPECT_EQ(login->m_PasswordHash[63], 0xAB);
	EXPECT_EQ(login->m_UserName, "");
	EXPECT_EQ(login->m_Salt, "");

	// A dialog name without its zero byte stays empty; the option is read from those bytes.
	auto dialog = ReceivedAs<NetworkPacketAIDialog>(111, Hex("0102030405060708"));
	EXPECT_EQ(dialog->m_DialogName, "");
	EXPECT_EQ(dialog->m_Option, 0x0102030405060708ull);

	auto chat = ReceivedAs<NetworkPacketChatMessage>(21, Hex("00000000000000D3 000000D4 03"));
	EXPECT_EQ(chat->m_SenderID, 211u);
	EXPECT_EQ(chat->m_Text, "");

	auto position = ReceivedAs<NetworkPacketPlayerPositionReceive>(9, Hex("3FF8000000000000"));
	EXPECT_EQ(position->m_Position[0], 1.5);
	EXPECT_EQ(position->m_Position[1], 0.0);
	EXPECT_EQ(position->m_MovementSequence, 0u);

	// A player-data count past the payload leaves the player data empty.
	std::vector<uint8_t> handOver = FindCase("AddTemporaryPlayer").Encode();
	handOver[handOver.size() - 20 - 1] = 21; // the count's low byte: one more than is there
	auto temporary = ReceivedAs<NetworkPacketAddTemporaryPlayer>(100, handOver);
	EXPECT_EQ(temporary->m_Language, "de");
	EXPECT_TRUE(temporary->m_PlayerData.empty());
}

TEST(PacketCatalogue, MultiPacketElementCounts)
{
	// 1 byte: only the kind; 17 bytes: two entities; a tail that is not a whole element is
	// ignored.
	auto none = ReceivedAs<NetworkPacketCharacterEvent>(43, Hex("0B"));
	EXPECT_EQ(none->m_Kind, 11);
	EXPECT_TRUE(none->m_Elements.empty());
	auto two = ReceivedAs<NetworkPacketCharacterEvent>(43, Hex("0B 0000000000000001 0000000000000002 FF"));
	EXPECT_EQ(two->m_Elements, (std::vector<uint64_t>{1, 2}));

	auto slots = ReceivedAs<NetworkPacketWeaponAbilities>(69, Hex("01 0000000000000005 01 02 0000000000000006 00 0304"));
	ASSERT_EQ(slots->m_Elements.size(), 2u);
	EXPECT_EQ(slots->m_Elements[1].AbilityID, 6u);

	auto talents = ReceivedAs<NetworkPacketTalentPoints>(
		83, Hex("0000000000000001 0000000000000002 0000000000000009 03 000000000000000A 04"));
	EXPECT_EQ(talents->m_TalentSetID, 1u);
	EXPECT_EQ(talents->m_Points, (std::map<uint64_t, uint8_t>{{9, 3}, {10, 4}}));

	auto events = ReceivedAs<NetworkPacketEventReceive>(25, Hex("00000005 00000014 0000012C"));
	EXPECT_EQ(events->m_Elements, (std::vector<uint32_t>{5, 20, 300}));
}

TEST(PacketCatalogue, BuffFlags)
{
	// causer kinds: NPC 0, player 1, space ship 2, vehicle 3
	struct Row
	{
		uint32_t Causer, Holder;
		uint8_t Flags;
	};
	for (Row r : {Row{1, 0, 1}, Row{0, 1, 8}, Row{2, 2, 27}, Row{3, 2, 19}, Row{7, 1, 32}, Row{1, 1, 0}})
		EXPECT_EQ(NetworkPacketBuff::GetFlags(r.Causer, r.Holder), r.Flags) << r.Causer << "," << r.Holder;
}

TEST(PacketCatalogue, DamageAnimationIdsAreUniqueAcrossThreads)
{
	constexpr int PerThread = 10000;
	std::vector<uint64_t> a, b;
	std::thread first([&] {
		for (int i = 0; i < PerThread; ++i)
			a.push_back(NetworkPacketDamageAnimation::NextAnimationID());
	});
	std::thread second([&] {
		for (int i = 0; i < PerThread; ++i)
			b.push_back(NetworkPacketDamageAnimation::NextAnimationID());
	});
	first.join();
	second.join();
	std::vector<uint64_t> all = a;
	all.insert(all.end(), b.begin(), b.end());
	std::sort(all.begin(), all.end());
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
	EXPECT_EQ(all.back() - all.front(), uint64_t(2 * PerThread - 1));
}

TEST(PacketCatalogue, SpaceShipSendsOnlyModulesThatDiffer)
{
	using Assignment = NetworkPacketSpaceShip::ModuleAssignment;
	Assignment const defaults = {{"engine", {{10, 0, 0, {}}, {11, 0, 0, {}}}}, {"hull", {{12, 0, 0, {}}}}};
	Assignment ship = {{"engine", {{10, 0, 0, {}}, {11, 0, 0, {}}}}, {"hull", {{12, 0, 0, {}}}}, {"empty", {}}};
	EXPECT_TRUE(NetworkPacketSpaceShip::SelectModuleRecords(ship, defaults).empty());

	ship["engine"][1].Count = 1;
	auto records = NetworkPacketSpaceShip::SelectModuleRecords(ship, defaults);
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].SlotName, "engine");
	EXPECT_EQ(records[0].Index, 1u);

	ship["engine"][1].Count = 0;
	ship["hull"][0].ItemID = 13;                      // another item than the default
	ship["cargo"] = {{14, 0, 0, {}}};                 // a slot the type has no list for
	ship["engine"][0].Data = {1};                     // an item with data
	EXPECT_EQ(NetworkPacketSpaceShip::SelectModuleRecords(ship, defaults).size(), 3u);
}

TEST(PacketCatalogue, MarkerRecordsAndRequests)
{
	std::vector<uint8_t> record;
	NetworkPacketMarkers::SerializeMarker(record, {1, 5, {1, 2, 3}, {6, 7}, "Teleport"});
	EXPECT_EQ(record.size(), 65u);
	record.clear();
	NetworkPacketMarkers::SerializeMarker(record, {0, 5, {1, 2, 3}, {6, 7}, "Teleport"});
	EXPECT_EQ(record.size(), 49u);

	auto const terrain = PacketExamples::TerrainAt(3);
	EXPECT_EQ(NetworkPacketMarkers::GetPacketReplace(SharedPointer<Player_t>(), terrain, {})->EnsurePayloadSize(), 33u);
	EXPECT_EQ(NetworkPacketMarkers::GetPacketRemoveID(SharedPointer<Player_t>(), terrain, {1, 2, 3})->EnsurePayloadSize(),
	          57u);

	auto request = [](uint8_t operation, std::vector<uint8_t> body) {
		NetworkPacketMarkers packet(SharedPointer<Player_t>(), MakeHeader(71, ~0ull));
		packet.m_Operation = operation;
		packet.m_Body = std::move(body);
		return packet.GetRequest();
	};
	std::vector<uint8_t> terrainBytes(32, 0);
	terrainBytes[31] = 9;
	auto with = [&](std::vector<uint8_t> tail) {
		std::vector<uint8_t> body = terrainBytes;
		body.insert(body.end(), tail.begin(), tail.end());
		return body;
	};

	// add: position and a name of 4 bytes
	auto add = request(1, Concat(with(Hex("3FF0000000000000 4000000000000000 4008000000000000 0000000000000004")), "Base"));
	ASSERT_TRUE(add);
	EXPECT_EQ(add->Terrain.z, 9u);
	EXPECT_EQ(add->Position[2], 3.0);
	EXPECT_EQ(add->Name, "Base");
	// an add body of 63 bytes does nothing; a name length past the bytes left neither
	EXPECT_FALSE(request(1, std::vector<uint8_t>(63, 0)));
	EXPECT_FALSE(request(1, with(Hex("3FF0000000000000 4000000000000000 4008000000000000 0000000000000005 41"))));

	auto rename = request(0, Concat(with(Hex("0000000000000007 0000000000000002")), "Hi"));
	ASSERT_TRUE(rename);
	EXPECT_EQ(rename->MarkerID, 7u);
	EXPECT_EQ(rename->Name, "Hi");
	auto remove = request(2, with(Hex("0000000000000008")));
	ASSERT_TRUE(remove);
	EXPECT_EQ(remove->MarkerID, 8u);
	EXPECT_TRUE(request(7, terrainBytes));
	EXPECT_FALSE(request(7, std::vector<uint8_t>(31, 0)));
	EXPECT_FALSE(request(3, terrainBytes));
}

// A type-117 relay carries one whole packet; anything that does not hold the inner header
// and exactly its payload and signature is dropped.
TEST(PacketCatalogue, RelayCarriesOneWholePacket)
{
	NetworkPacketChatMessage chat("hello", 1, 2, 3);
	uint64_t const total = chat.GetSendBufferSize(false);
	unsigned char const* bytes = chat.GetSendBuffer(chat.m_Header.m_LocalID, false);
	std::vector<uint8_t> carried(bytes, bytes + total);

	auto inner = NetworkPacketRelay::ParseCarried(carried.data(), carried.size());
	ASSERT_TRUE(inner);
	EXPECT_EQ(inner->Header.m_Type, 21u);
	EXPECT_EQ(inner->Header.m_PayloadSize.load(), 18u);
	EXPECT_EQ(std::string(reinterpret_cast<char const*>(inner->Payload) + 13, 5), "hello");

	EXPECT_FALSE(NetworkPacketRelay::ParseCarried(carried.data(), carried.size() - 1)); // payload one short
	std::vector<uint8_t> longer = carried;
	longer.push_back(0);
	EXPECT_FALSE(NetworkPacketRelay::ParseCarried(longer.data(), longer.size()));
	uint64_t const headerSize = total - 18;
	for (uint64_t cut = 0; cut < headerSize; ++cut) // less than the inner header
		EXPECT_FALSE(NetworkPacketRelay::ParseCarried(carried.data(), cut)) << cut;
	// A compact flag byte that announces the largest header, with only three bytes carried.
	std::vector<uint8_t> const announcing = {0xFF, 0x00, 0x01};
	EXPECT_FALSE(NetworkPacketRelay::ParseCarried(announcing.data(), announcing.size()));
}

TEST(PacketCatalogue, QuestMarkToggle)
{
	EXPECT_EQ(NetworkPacketQuestID::ToggledMarkState(0), 4u);
	EXPECT_EQ(NetworkPacketQuestID::ToggledMarkState(4), 0u);
	EXPECT_EQ(NetworkPacketQuestID::ToggledMarkState(6), 7u);
	EXPECT_EQ(NetworkPacketQuestID::ToggledMarkState(7), 6u);
	for (uint64_t other : {1ull, 2ull, 3ull, 5ull, 8ull, ~0ull})
		EXPECT_FALSE(NetworkPacketQuestID::ToggledMarkState(other)) << other;
}

TEST(PacketCatalogue, MarkedQuestSetIsBounded)
{
	NetworkPacketQuestID::MarkedQuests_t marked;
	for (uint64_t i = 0; i < NetworkPacketQuestID::MaxMarkedQuests; ++i)
		EXPECT_TRUE(NetworkPacketQuestID::AddMarkedQuest(marked, i, 1));
	EXPECT_FALSE(NetworkPacketQuestID::AddMarkedQuest(marked, 1u << 20, 1));
	EXPECT_TRUE(NetworkPacketQuestID::AddMarkedQuest(marked, 5, 1)); // already there
	EXPECT_EQ(marked.size(), NetworkPacketQuestID::MaxMarkedQuests);
}
