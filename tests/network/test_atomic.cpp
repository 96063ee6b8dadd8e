// Atomic player actions: the thirteen part kinds on the wire, decoding a whole batch before
// anything is applied, and the apply-all-or-undo contract.
#include <gtest/gtest.h>

#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"

namespace
{
// A player that records what happens to it; the part at `m_FailAt` (0-based) fails.
class RecordingPlayer : public AtomicPlayerActionTarget
{
public:
	bool AcceptsAtomicPlayerActions() const override { return m_Accepts && !m_Failed; }
	void OnAtomicPlayerActionFailed() override
	{
		m_Failed = true;
		m_Log.push_back("failed");
	}
	bool ApplyAtomicPlayerActionPart(AtomicPlayerActionPart& part) override
	{
		size_t const index = m_Applied++;
		m_Log.push_back("do " + std::to_string(index));
		part.m_Undo = [index](AtomicPlayerActionTarget& target) {
			static_cast<RecordingPlayer&>(target).m_Log.push_back("undo " + std::to_string(index));
		};
		return index != m_FailAt;
	}

	bool m_Accepts = true;
	bool m_Failed = false;
	size_t m_FailAt = ~size_t(0);
	size_t m_Applied = 0;
	std::vector<std::string> m_Log;
};

NetworkPacketHeader AtomicHeader(uint64_t payload)
{
	NetworkPacketHeader header;
	header.m_Type = 115;
	header.m_PayloadSize = payload;
	header.Serialize(true, nullptr);
	return header;
}

// Decodes a batch the way a received packet is read.
std::unique_ptr<NetworkPacketAtomicPlayerAction> Decode(std::vector<uint8_t> const& payload)
{
	auto packet = std::make_unique<NetworkPacketAtomicPlayerAction>(SharedPointer<Player_t>(), AtomicHeader(payload.size()));
	packet->Deserialize(Network::CBuffer_t(payload.data(), payload.size()));
	return packet;
}

std::vector<uint8_t> Encode(NetworkPacketAtomicPlayerAction& packet)
{
	std::vector<uint8_t> bytes(packet.GetSerializedSize());
	Network::Buffer_t const end = packet.Serialize(Network::Buffer_t(bytes.data(), bytes.size()));
	EXPECT_EQ(end.m_Size, 0u);
	return bytes;
}

std::unique_ptr<AtomicPlayerActionPart> Experience(uint32_t amount)
{
	auto part = std::make_unique<PlayerActionAddExperience>();
	part->m_Experience = amount;
	return part;
}

// Gives every part of a batch an after function that logs its place.
void LogAfter(NetworkPacketAtomicPlayerAction& batch)
{
	for (size_t i = 0; i < batch.m_Parts.size(); ++i)
		batch.m_Parts[i]->m_After = [i](AtomicPlayerActionTarget& target, AtomicPlayerActionPart&) {
			static_cast<RecordingPlayer&>(target).m_Log.push_back("after " + std::to_string(i));
		};
}

std::vector<uint8_t> FourParts()
{
	NetworkPacketAtomicPlayerAction batch(SharedPointer<Player_t>(), AtomicHeader(0));
	for (uint32_t i = 1; i <= 4; ++i)
		batch.m_Parts.push_back(Experience(i));
	return Encode(batch);
}
} // namespace

// One filled part of every kind: its size by the kind table and a round trip.
TEST(AtomicPlayerAction, EveryKindHasItsSizeAndRoundTrips)
{
	NetworkPacketAtomicPlayerAction batch(SharedPointer<Player_t>(), AtomicHeader(0));
	std::vector<uint64_t> expected;
	auto add = [&](std::unique_ptr<AtomicPlayerActionPart> part, uint64_t size) {
		batch.m_Parts.push_back(std::move(part));
		expected.push_back(size);
	};
	add(Experience(42), 4);
	{
		auto p = std::make_unique<PlayerActionSetItem>();
		p->m_Bag = 1, p->m_Slot = 2, p->m_ItemID = 3, p->m_Flags = 4, p->m_ItemData = {5, 6, 7}, p->m_Count = 8;
		add(std::move(p), 23 + 3);
	}
	{
		auto p = std::make_unique<PlayerActionAddAchievementProgress>();
		p->m_AchievementID = 9, p->m_SecondValue = 10;
		p->m_Entries = {{11, {{12, {1, 2}}, {13, {}}}}, {14, {}}};
		add(std::move(p), 20 + 2 * 12 + 2 * 16 + 2);
	}
	{
		auto p = std::make_unique<PlayerActionSetQuestProgress>();
		p->m_Word1 = 15, p->m_Word2 = 16, p->m_State = 17, p->m_FirstBytes = {1}, p->m_SecondBytes = {2, 3};
		add(std::move(p), 40 + 3);
	}
	{
		auto p = std::make_unique<PlayerActionChangeWeaponAbility>();
		p->m_FirstName = "sword", p->m_SecondName = "slash", p->m_AbilityID = 18, p->m_Flag = true, p->m_Slot = 2;
		add(std::move(p), 12 + 10);
	}
	{
		auto p = std::make_unique<PlayerActionSetTalentPoints>();
		p->m_TalentSetName = "fire", p->m_Points = {{20, 1}, {19, 2}};
		add(std::move(p), 5 + 4 + 18);
	}
	{
		auto p = std::make_unique<PlayerActionSetProfessionSkill>();
		p->m_ProfessionID = 21, p->m_Skill = 22, p->m_SecondSkill = 23;
		add(std::move(p), 12);
	}
	{
		auto p = std::make_unique<PlayerActionSetCurrencyAmount>();
		p->m_Currency = "gold", p->m_Amount = 24;
		add(std::move(p), 9 + 4);
	}
	{
		auto p = std::make_unique<PlayerActionAddLearnedRecipe>();
		p->m_ID = 25;
		add(std::move(p), 8);
	}
	{
		auto p = std::make_unique<PlayerActionAddLearnedAbility>();
		p->m_ID = 26;
		add(std::move(p), 8);
	}
	{
		auto p = std::make_unique<PlayerActionUpdateSpaceship>();
		p->m_ShipID = 27, p->m_Name = "Nova", p->m_ShipData = {1, 2, 3, 4, 5};
		add(std::move(p), 17 + 4 + 5);
	}
	{
		auto p = std::make_unique<PlayerActionUpdateBuff>();
		p->m_CauserKind = 254, p->m_CauserID = 28, p->m_BuffID = 29, p->m_BuffData = {9};
		add(std::move(p), 25 + 1);
	}
	{
		auto p = std::make_unique<PlayerActionFriend>();
		p->m_GlobalID = {1, 2, 3, 4, 5, 6, 7, 8}, p->m_Name = "Fay", p->m_Note = "hi", p->m_FriendAction = 2;
		add(std::move(p), 67 + 5);
	}
	ASSERT_EQ(batch.m_Parts.size(), size_t(AtomicPlayerActionPart::KindCount));
	uint64_t total = 0;
	for (size_t i = 0; i < batch.m_Parts.size(); ++i)
	{
		EXPECT_EQ(batch.m_Parts[i]->GetType(), i);
		EXPECT_EQ(batch.m_Parts[i]->GetSerializedSize(), expected[i]) << "kind " << i;
		total += 1 + expected[i];
	}
	std::vector<uint8_t> const bytes = Encode(batch);
	EXPECT_EQ(bytes.size(), total);

	auto decoded = Decode(bytes);
	EXPECT_FALSE(decoded->m_Malformed);
	ASSERT_EQ(decoded->m_Parts.size(), batch.m_Parts.size());
	for (auto const& part : decoded->m_Parts)
		EXPECT_EQ(part->m_Packet, decoded.get());
	EXPECT_EQ(Encode(*decoded), bytes);
	// The talent points go out in ascending talent id order.
	auto const* talents = static_cast<PlayerActionSetTalentPoints const*>(decoded->m_Parts[5].get());
	EXPECT_EQ(talents->m_Points, (std::map<uint64_t, uint8_t>{{19, 2}, {20, 1}}));
}

TEST(AtomicPlayerAction, CreateKnowsThirteenKinds)
{
	NetworkPacketAtomicPlayerAction packet(SharedPointer<Player_t>(), AtomicHeader(0));
	for (unsigned kind = 0; kind < 256; ++kind)
	{
		auto part = AtomicPlayerActionPart::Create(uint8_t(kind), &packet);
		if (kind < AtomicPlayerActionPart::KindCount)
		{
			ASSERT_TRUE(part) << kind;
			EXPECT_EQ(part->GetType(), kind);
			EXPECT_EQ(part->m_Packet, &packet);
			EXPECT_FALSE(part->m_Undo);
		}
		else
			EXPECT_FALSE(part) << kind;
	}
}

TEST(AtomicPlayerAction, OneExperiencePartIsFiveBytes)
{
	NetworkPacketAtomicPlayerAction batch(SharedPointer<Player_t>(), AtomicHeader(0));
	batch.m_Parts.push_back(Experience(0x01020304));
	EXPECT_EQ(Encode(batch), (std::vector<uint8_t>{0, 1, 2, 3, 4}));
}

TEST(AtomicPlayerAction, AppliesEveryPartInOrder)
{
	RecordingPlayer player;
	auto batch = Decode(FourParts());
	LogAfter(*batch);
	EXPECT_TRUE(batch->Apply(player));
	EXPECT_EQ(player.m_Log, (std::vector<std::string>{"do 0", "do 1", "do 2", "do 3", "after 0", "after 1",
	                                                   "after 2", "after 3"}));
	EXPECT_FALSE(player.m_Failed);
}

TEST(AtomicPlayerAction, FailedPartUndoesItAndEveryEarlierPart)
{
	RecordingPlayer player;
	player.m_FailAt = 2;
	auto batch = Decode(FourParts());
	LogAfter(*batch);
	batch->m_LockedShip = std::make_unique<NetworkPacketAtomicPlayerAction::LockedSpaceShip_t>();
	EXPECT_FALSE(batch->Apply(player));
	EXPECT_EQ(player.m_Log, (std::vector<std::string>{"do 0", "do 1", "do 2", "undo 2", "undo 1", "undo 0", "failed",
	                                                   "after 0", "after 1", "after 2", "after 3"}));
	EXPECT_TRUE(player.m_Failed);
	EXPECT_FALSE(batch->m_LockedShip);

	// A player marked failed takes no further batch.
	player.m_Log.clear();
	EXPECT_FALSE(Decode(FourParts())->Apply(player));
	EXPECT_TRUE(player.m_Log.empty());
}

TEST(AtomicPlayerAction, PlayerWithoutRemoteServerTakesNothing)
{
	RecordingPlayer player;
	player.m_Accepts = false;
	EXPECT_FALSE(Decode(FourParts())->Apply(player));
	EXPECT_TRUE(player.m_Log.empty());
}

// A batch is decoded whole before anything is applied: a cut-short part or an unknown kind
// anywhere leaves the player untouched.
TEST(AtomicPlayerAction, MalformedBatchAppliesNothing)
{
	std::vector<uint8_t> const whole = FourParts();
	for (size_t cut = 1; cut < whole.size(); ++cut)
	{
		if (cut % 5 == 0)
			continue; // a whole number of parts
		RecordingPlayer player;
		auto batch = Decode(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
		EXPECT_TRUE(batch->m_Malformed) << cut;
		EXPECT_FALSE(batch->Apply(player));
		EXPECT_TRUE(player.m_Log.empty()) << cut;
		EXPECT_FALSE(player.m_Failed);
	}

	std::vector<uint8_t> unknown(whole.begin(), whole.begin() + 10);
	unknown.push_back(13);
	unknown.insert(unknown.end(), {0, 0, 0, 1});
	RecordingPlayer player;
	auto batch = Decode(unknown);
	EXPECT_TRUE(batch->m_Malformed);
	EXPECT_FALSE(batch->Apply(player));
	EXPECT_TRUE(player.m_Log.empty());

	// A count that the payload cannot hold is refused before anything is reserved.
	std::vector<uint8_t> const hugeTalents = {5, 'a', 0, 0xFF, 0xFF, 0xFF, 0xFF, 1};
	EXPECT_TRUE(Decode(hugeTalents)->m_Malformed);
}

namespace
{
class Home : public AtomicPlayerActionHome
{
public:
	uint64_t GetHomeLinkID() const override { return m_HomeLink; }
	uint32_t GetNextPacketID() override { return m_NextPacketID++; }
	std::atomic<uint64_t>& AtomicPlayerActionsInFlight() override { return m_InFlight; }
	void SendAtomicPlayerActionPacket(SharedPointer<NetworkPacketAtomicPlayerAction> const& packet) override
	{
		m_Sent.push_back(packet);
	}

	uint64_t m_HomeLink = ~0ull;
	uint32_t m_NextPacketID = 40;
	std::atomic<uint64_t> m_InFlight{0};
	std::vector<SharedPointer<NetworkPacketAtomicPlayerAction>> m_Sent;
};
} // namespace

TEST(AtomicPlayerAction, BatchSendsItselfOverTheHomeLink)
{
	SharedPointer<Home> home(MakeShared(new Home));
	{
		AutoAtomicPlayerAction batch(home);
		batch.Add(Experience(1));
		batch.Send(); // no home link: nothing happens
		EXPECT_EQ(batch.m_Parts.size(), 1u);
		EXPECT_TRUE(home->m_Sent.empty());
	} // and the destructor discards the parts unsent
	EXPECT_TRUE(home->m_Sent.empty());
	EXPECT_EQ(home->m_InFlight.load(), 0u);

	home->m_HomeLink = 5;
	{
		AutoAtomicPlayerAction batch(home);
		batch.Send(); // an empty batch sends nothing
		EXPECT_TRUE(home->m_Sent.empty());
		batch.Add(Experience(1));
		batch.Add(Experience(2));
		batch.Send();
		EXPECT_TRUE(batch.m_Parts.empty());
		batch.Add(Experience(3));
	} // the destructor sends the rest
	ASSERT_EQ(home->m_Sent.size(), 2u);
	EXPECT_EQ(home->m_InFlight.load(), 2u);
	auto const& first = home->m_Sent[0];
	EXPECT_EQ(first->GetType(), 115u);
	EXPECT_EQ(first->m_Header.m_LocalID, 5u);
	EXPECT_EQ(first->m_Header.m_PacketID, 40u);
	ASSERT_EQ(first->m_Parts.size(), 2u);
	EXPECT_EQ(first->m_Parts[0]->m_Packet, first.Get());
	EXPECT_EQ(first->EnsurePayloadSize(), 10u);

	// The count falls back when the packet object goes away.
	home->m_Sent.pop_back();
	EXPECT_EQ(home->m_InFlight.load(), 1u);
	home->m_Sent.clear();
	EXPECT_EQ(home->m_InFlight.load(), 0u);
}
