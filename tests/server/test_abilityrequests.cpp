// A client's ability use (type 36): the one payload size it may have, the character kind its
// target code names, and a request taken through the receive factory and the player's job queue.
#include "characters/character_fixture.h"

#include "network/networkpackets_catalogue.h"

using namespace CharacterTest;

namespace
{
constexpr unsigned long UseAbilityID = 0x700000003ul;
constexpr unsigned long FriendlyAbilityID = 0x700000004ul;
constexpr uint32_t UseAbilityRequest = 0x00C0FFEEu;
constexpr unsigned long WolfID = 95;
constexpr unsigned long FriendID = 7002;

// The request's bytes: the target comes first, then the ability.
std::vector<uint8_t> UseAbilityPayload(uint64_t ability, uint64_t target, uint8_t code)
{
    std::vector<uint8_t> bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(target >> shift));
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(ability >> shift));
    bytes.push_back(code);
    return bytes;
}

class UseAbilityRequestTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        caster = MakePlayer(7001, 1);
        caster.Player->m_AbilitiesAndTalents->m_LearnedAbilities = {UseAbilityID, FriendlyAbilityID};
        caster.Player->m_Stats->m_Mana = 100;
        other = MakePlayer(FriendID, 1);
        wolf = MakeNPC(WolfID);
        wolf->m_Position = {3, 0, 0};
        for (auto [id, type] : {std::pair{UseAbilityID, Ability::ETargetType_Hostile},
                                std::pair{FriendlyAbilityID, Ability::ETargetType_Friendly}})
        {
            SharedPointer<Ability> ability = MakeShared(new Ability());
            ability->m_ID = id;
            ability->m_Name = "Request" + std::to_string(id & 0xFF);
            ability->m_TargetType = type;
            ability->m_CastTime = 1000;
            AbilityLoader::Register(ability);
        }
    }
    void TearDown() override
    {
        // The started casts wait on the tick manager, which no test runs.
        caster.Player->m_CurrentCastEvent.Reset();
        CharacterTestBase::TearDown();
    }

    // The handler run as a worker runs it: the payload deserialised, then the job.
    void Handle(std::vector<uint8_t> const& payload)
    {
        NetworkPacketHeader header;
        header.m_Type = 36;
        header.m_PayloadSize = payload.size();
        header.m_PacketID = UseAbilityRequest;
        header.Serialize(false, nullptr);
        SharedPointer<NetworkPacketUseAbility> packet = MakeShared(new NetworkPacketUseAbility(caster.Player, header));
        unsigned char* buffer = packet->GetReceivePacketBuffer(payload.size());
        if (!payload.empty())
            std::memcpy(buffer, payload.data(), payload.size());
        packet->m_Self = SharedPointer<NetworkPacket>(packet);
        packet->DoJob();
        RunQueuedJobs();
    }
    bool Failed(TestPlayer const& player) const { return player.Client->m_FailureState.load() != 0; }

    TestPlayer caster;
    TestPlayer other;
    SharedPointer<NPC_t> wolf;
};
} // namespace

TEST_F(UseAbilityRequestTest, AnyOtherSizeClosesOnlyThatConnection)
{
    std::vector<uint8_t> const good = UseAbilityPayload(UseAbilityID, WolfID, 1);
    for (size_t size : {size_t(0), size_t(16), size_t(18), size_t(64)})
    {
        SetUp();
        std::vector<uint8_t> payload = good;
        payload.resize(size, 0);
        Handle(payload);
        EXPECT_TRUE(Failed(caster)) << size;
        EXPECT_FALSE(caster.Player->m_CurrentCastEvent) << size;
        EXPECT_TRUE(caster.TakeSent().empty()) << size;
        EXPECT_FALSE(Failed(other)) << size;
        TearDown();
    }
    SetUp();
    Handle(good);
    EXPECT_FALSE(Failed(caster));
    ASSERT_TRUE(caster.Player->m_CurrentCastEvent);
}

TEST_F(UseAbilityRequestTest, TargetCodeNamesTheCharacterKind)
{
    // Codes by their two low bits: 0 player, 1 NPC, 2 space ship (the player is aboard none), 3 none.
    struct Case_t
    {
        uint8_t code;
        unsigned long ability;
        unsigned long target;
        bool casts;
        uint8_t targetKindByte; // of the begin-cast packet
        uint32_t error;         // 0: none
    };
    Case_t const cases[] = {
        {1, UseAbilityID, WolfID, true, 64, 0},
        {5, UseAbilityID, WolfID, true, 64, 0},         // upper bits ignored
        {0, FriendlyAbilityID, FriendID, true, 0, 0},
        {4, FriendlyAbilityID, FriendID, true, 0, 0},
        {0, UseAbilityID, WolfID, false, 0, 700},       // no player has the wolf's identifier
        {3, UseAbilityID, WolfID, false, 0, 700},       // no character is looked up
        {2, UseAbilityID, WolfID, false, 0, 0},
        {6, UseAbilityID, WolfID, false, 0, 0},
    };
    for (Case_t const& c : cases)
    {
        SetUp();
        Handle(UseAbilityPayload(c.ability, c.target, c.code));
        std::vector<Sent_t> const sent = caster.TakeSent();
        EXPECT_FALSE(Failed(caster));
        EXPECT_EQ(bool(caster.Player->m_CurrentCastEvent), c.casts) << int(c.code);
        if (c.casts)
        {
            ASSERT_EQ(sent.size(), 1u) << int(c.code);
            EXPECT_EQ(sent[0].Type, 40u);
            ASSERT_EQ(sent[0].Payload.size(), 37u);
            EXPECT_EQ(LoadBig64(sent[0].Payload, 0), c.ability);
            EXPECT_EQ(LoadBig64(sent[0].Payload, 24), c.target);
            EXPECT_EQ(LoadBig32(sent[0].Payload, 32), UseAbilityRequest);
            EXPECT_EQ(sent[0].Payload[36], c.targetKindByte);
        }
        else if (c.error != 0)
        {
            ASSERT_EQ(sent.size(), 1u) << int(c.code);
            EXPECT_EQ(sent[0].Type, 13u);
            EXPECT_EQ(LoadBig32(sent[0].Payload, 0), c.error);
        }
        else
            EXPECT_TRUE(sent.empty()) << int(c.code);
        TearDown();
    }
    SetUp();
}

TEST_F(UseAbilityRequestTest, ARequestOnTheRoadStartsACast)
{
    std::vector<uint8_t> const payload = UseAbilityPayload(UseAbilityID, WolfID, 1);
    NetworkPacketHeader& header = caster.Client->m_HeaderBeingRead;
    header.m_Type = 36;
    header.m_PayloadSize = payload.size();
    header.m_PacketID = UseAbilityRequest;
    header.Serialize(false, nullptr);
    auto [packet, priority] = NetworkPacketManager::SwitchPacketTypes(caster.Player);
    ASSERT_TRUE(packet);
    EXPECT_EQ(priority, QUEUE_PRIORITY_0);
    EXPECT_TRUE(GetPacketTypeEntry(36).HasHandler);
    std::memcpy(packet->GetReceivePacketBuffer(payload.size()), payload.data(), payload.size());
    EXPECT_TRUE(NetworkPacketManager::ReceiveData(caster.Player, priority, 0, 0, packet));
    EXPECT_FALSE(caster.Player->m_CurrentCastEvent); // queued, not yet run
    EXPECT_GE(RunQueuedJobs(), 1);

    ASSERT_TRUE(caster.Player->m_CurrentCastEvent);
    EXPECT_EQ(caster.Player->m_CurrentCastEvent->GetType(), 0u);
    auto const* cast = dynamic_cast<TickEventCastAbility const*>(caster.Player->m_CurrentCastEvent.Get());
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->m_RequestNumber, UseAbilityRequest);
    EXPECT_EQ(cast->m_Ability->m_ID, UseAbilityID);
    EXPECT_EQ(cast->m_Target.GetShared().Get(), static_cast<CharacterBase*>(wolf.Get()));
    std::vector<Sent_t> const sent = caster.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, 40u);
}
