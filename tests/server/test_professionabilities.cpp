// A profession ability used on an item by moving it into bag 111 (type 32): the test functions,
// the refusals, the cast with a cast time, the instant cast and its undo, and the global
// cooldown after the cast.
#include "characters/character_fixture.h"

#include "network/networkpackets_catalogue.h"

using namespace CharacterTest;

namespace
{
constexpr unsigned long ProfessionAbilityID = 0xA00000001ul; // plug-in 0xA00000000
constexpr uint32_t ProfessionRequestNumber = 0x00C0DE01u;

std::vector<uint8_t> MoveItemPayload(uint8_t sourceBag, uint16_t sourceSlot, uint8_t targetBag, uint64_t id)
{
    std::vector<uint8_t> bytes;
    auto put = [&bytes](uint64_t value, int size) {
        for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
            bytes.push_back(static_cast<uint8_t>(value >> shift));
    };
    put(sourceSlot, 2);
    put(sourceBag, 1);
    put(0, 2);         // target slot
    put(targetBag, 1);
    put(1, 2);         // count
    put(id, 8);
    put(0, 1);         // third bag
    put(0, 2);         // third slot
    return bytes;
}

class ProfessionAbilityTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        crafter = MakePlayer(7201, 1);
        crafter.Player->m_AbilitiesAndTalents->m_LearnedAbilities = {ProfessionAbilityID};
        ability = MakeShared(new Ability());
        ability->m_ID = ProfessionAbilityID;
        ability->m_Name = "Refine";
        ability->m_Kind = Ability::EKind_Profession;
        ability->m_CastTime = 1500;
        ability->m_Cooldown = 6000;
        ability->m_GlobalCooldown = 1000;
        ability->m_Scripts = {{"craft::refine", "craft::check", "", ""}};
        AbilityLoader::Register(ability);
        LuaPluginManager::RegisterProfessionAbilityFunction(
            ability->GetPluginID(), "craft::check",
            [this](unsigned long, TIME const&, SharedPointer<Ability const> const&, SharedPointer<CharacterBase> const&,
                   VECTOR2<unsigned char, unsigned short> const& position) {
                tested.push_back(position);
                return testAnswer;
            });
        LuaPluginManager::RegisterProfessionAbilityFunction(
            ability->GetPluginID(), "craft::refine",
            [this](unsigned long, TIME const&, SharedPointer<Ability const> const&, SharedPointer<CharacterBase> const&,
                   VECTOR2<unsigned char, unsigned short> const& position) {
                run.push_back(position);
                return runAnswer;
            });
    }
    void TearDown() override
    {
        crafter.Player->m_CurrentCastEvent.Reset();
        CharacterTestBase::TearDown();
    }
    void Request(std::vector<uint8_t> const& payload)
    {
        NetworkPacketHeader header;
        header.m_Type = 32;
        header.m_PayloadSize = payload.size();
        header.m_PacketID = ProfessionRequestNumber;
        header.Serialize(false, nullptr);
        SharedPointer<NetworkPacketMoveItem> packet = MakeShared(new NetworkPacketMoveItem(crafter.Player, header));
        unsigned char* buffer = packet->GetReceivePacketBuffer(payload.size());
        if (!payload.empty())
            std::memcpy(buffer, payload.data(), payload.size());
        packet->m_Self = SharedPointer<NetworkPacket>(packet);
        packet->DoJob();
        RunQueuedJobs();
    }
    void Use() { Request(MoveItemPayload(2, 300, NetworkPacketMoveItem::TargetBagPlaceAbility, ProfessionAbilityID)); }
    Player_t::Cooldown_t const& Cooldown()
    {
        return crafter.Player->m_Cooldowns[{Entity::ECooldownType_Ability, ProfessionAbilityID}];
    }

    TestPlayer crafter;
    SharedPointer<Ability> ability;
    std::vector<VECTOR2<unsigned char, unsigned short>> tested, run;
    bool testAnswer = true;
    bool runAnswer = true;
};
} // namespace

TEST_F(ProfessionAbilityTest, ACastTimeMakesTheCurrentCast)
{
    TIME const before = GetHighPrecisionTime();
    Use();
    TIME const after = GetHighPrecisionTime();
    ASSERT_EQ(tested.size(), 1u);
    EXPECT_EQ(tested[0], (VECTOR2<unsigned char, unsigned short>(2, 300)));
    EXPECT_TRUE(run.empty()); // the cast runs the functions when it falls due

    auto const* cast = dynamic_cast<TickEventCastProfessionAbility const*>(crafter.Player->m_CurrentCastEvent.Get());
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->m_Interval, 1500u);
    EXPECT_EQ(cast->m_ItemPosition, (VECTOR2<unsigned char, unsigned short>(2, 300)));
    EXPECT_GE(crafter.Player->m_Cast.m_End, before + TIME::FromMs(1500));
    EXPECT_LE(crafter.Player->m_Cast.m_End, after + TIME::FromMs(1500));
    ASSERT_EQ(Cooldown().m_Charges.size(), 1u);
    EXPECT_EQ(Cooldown().m_Charges[0].m_DurationMs, 6000u);
    EXPECT_GE(crafter.Player->m_GlobalCooldownEnd, before + TIME::FromMs(1000));
    // Announced through the terrain's nearby players; this player stands on none.
    EXPECT_TRUE(crafter.TakeSent().empty());

    // Another kind of cast running: nothing happens.
    tested.clear();
    crafter.Player->m_Cast.m_End = TIME();
    crafter.Player->m_GlobalCooldownEnd = TIME();
    crafter.Player->m_Cooldowns.clear();
    Use();
    EXPECT_EQ(tested.size(), 1u);
    EXPECT_TRUE(crafter.Player->m_Cooldowns.empty());
}

TEST_F(ProfessionAbilityTest, AnInstantCastRunsItsFunctionsAndUndoesARefusal)
{
    ability->m_CastTime = 0;
    Use();
    EXPECT_EQ(run.size(), 1u);
    EXPECT_FALSE(crafter.Player->m_CurrentCastEvent);
    std::vector<Sent_t> sent = crafter.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, 40u);
    ASSERT_EQ(sent[0].Payload.size(), 37u);
    EXPECT_EQ(LoadBig64(sent[0].Payload, 0), ProfessionAbilityID);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 8), 0u);
    EXPECT_EQ(LoadBig64(sent[0].Payload, 16), 7201u);
    EXPECT_EQ(LoadBig64(sent[0].Payload, 24), ~0ull);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 32), 0xFFFFFFFFu);
    EXPECT_EQ(sent[0].Payload[36], 0u);

    // A function that answers no puts back the cast record and the charges.
    crafter.Player->m_Cooldowns.clear();
    crafter.Player->m_GlobalCooldownEnd = TIME();
    crafter.Player->m_Cast.m_End = TIME::FromMs(5);
    runAnswer = false;
    Use();
    EXPECT_EQ(crafter.Player->m_Cast.m_End, TIME::FromMs(5));
    ASSERT_EQ(Cooldown().m_Charges.size(), 1u);
    EXPECT_EQ(Cooldown().m_Charges[0].m_End, TIME());
    EXPECT_EQ(crafter.Player->m_GlobalCooldownEnd, TIME());
    EXPECT_TRUE(crafter.TakeSent().empty());

    // A test that answers no stops before anything is looked at.
    run.clear();
    testAnswer = false;
    crafter.Player->m_Cooldowns.clear();
    Use();
    EXPECT_TRUE(run.empty());
    EXPECT_TRUE(crafter.Player->m_Cooldowns.empty());
}

TEST_F(ProfessionAbilityTest, RefusalsOfThePlayersState)
{
    SharedPointer<NPC_t> foe = MakeNPC(96);
    struct Case_t
    {
        char const* what;
        std::function<void()> prepare;
        uint32_t error;
    };
    Case_t const cases[] = {
        {"dead", [this] { crafter.Player->m_Stats->m_Health = 0; }, 800},
        {"in combat", [&] { ability->m_AllowUseInCombat = false; crafter.Player->m_InCombatWith[foe.Get()]; }, 1200},
        {"not learned", [this] { crafter.Player->m_AbilitiesAndTalents->m_LearnedAbilities.clear(); }, 704},
        {"in a vehicle", [this] { crafter.Player->m_Position->m_VehicleID = 5; }, 703},
    };
    for (Case_t const& c : cases)
    {
        crafter.Player->m_Stats->m_Health = 1000;
        crafter.Player->m_InCombatWith.clear();
        crafter.Player->m_AbilitiesAndTalents->m_LearnedAbilities = {ProfessionAbilityID};
        crafter.Player->m_Position->m_VehicleID = ~0ul;
        ability->m_AllowUseInCombat = true;
        c.prepare();
        Use();
        std::vector<Sent_t> const sent = crafter.TakeSent();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].Type, 13u) << c.what;
        EXPECT_EQ(LoadBig32(sent[0].Payload, 0), c.error) << c.what;
        EXPECT_EQ(sent[0].Priority, 3u) << c.what;
        EXPECT_FALSE(crafter.Player->m_CurrentCastEvent) << c.what;
    }
    crafter.Player->m_InCombatWith.clear();
    crafter.Player->m_Position->m_VehicleID = ~0ul;
}

TEST_F(ProfessionAbilityTest, GlobalCooldownAfterTheCastAndTheRequestItself)
{
    ability->m_CastTime = 2000;
    ability->m_GlobalCooldownAfterCast = true;
    TIME const before = GetHighPrecisionTime();
    Use();
    TIME const after = GetHighPrecisionTime();
    EXPECT_GE(crafter.Player->m_Cast.m_End, before + TIME::FromMs(3000));
    EXPECT_LE(crafter.Player->m_Cast.m_End, after + TIME::FromMs(3000));
    EXPECT_LE(crafter.Player->m_GlobalCooldownEnd, after);

    // Any other bag is no profession request; a payload of another size closes the connection.
    crafter.Player->m_CurrentCastEvent.Reset();
    tested.clear();
    Request(MoveItemPayload(2, 300, 3, ProfessionAbilityID));
    EXPECT_TRUE(tested.empty());
    std::vector<uint8_t> shorter = MoveItemPayload(2, 300, NetworkPacketMoveItem::TargetBagPlaceAbility, 1);
    shorter.pop_back();
    Request(shorter);
    EXPECT_TRUE(tested.empty());
    EXPECT_NE(crafter.Client->m_FailureState.load(), 0);
}
