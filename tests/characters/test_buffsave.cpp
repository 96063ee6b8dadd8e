// Buffs of a player kept through the character data record: written at one moment and read
// ten minutes later on a clock the test gives, their remaining times and damage batches intact.
#include <vector>

#include "character_fixture.h"
#include "database/database.h"

using namespace CharacterTest;

namespace
{
class BuffSaveTest : public CharacterTestBase
{
protected:
    static TickEventBuffBase& SavedEvent(SharedPointer<CharacterBuff> const& buff)
    {
        return *static_cast<CharacterBuffWithEvent&>(*buff).event;
    }
    static SharedPointer<Buff> SavedDefinition(SharedPointer<Buff> buff)
    {
        buff->m_PersistsOnLogout = true;
        buff->m_DistinctCausers = true; // kept apart by causer, so the causer is stored
        Buff::Register(buff);
        return buff;
    }
};
} // namespace

TEST_F(BuffSaveTest, StackableAndCumulativeBuffsKeepTheirTimesThroughTheCharacterData)
{
    TestPlayer player = MakePlayer(4101);
    SharedPointer<NPC_t> npc = MakeNPC(78);
    SharedPointer<Buff> timed = SavedDefinition(MakeBuff(121, Buff::EBuffType_Stackable, 60000));
    SharedPointer<Buff> burn = SavedDefinition(MakeBuff(122, Buff::EBuffType_CumulativeDamage));
    auto& cumulative = static_cast<CumulativeDamageBuff&>(*burn);
    cumulative.m_TickIntervalMs = 1000;
    for (auto const& [tick, formula] : {std::pair<uint32_t, char const*>{0, "3"}, {2, "4"}})
    {
        std::unique_ptr<Buff::Formula_t> compiled = CompileFormula<double, Buff::Context_t, unsigned long, std::string>(
            formula, FormulaDataOffsets_t(), Buff::Formula_t::FunctionHandler_t(&GetBuffFunctionHandler));
        ASSERT_TRUE(compiled);
        cumulative.m_DamageEntries.push_back({MakeShared<Buff::Formula_t const>(compiled.release()), "Fire", tick});
    }

    TIME const start = TIME::FromMs(1000);
    SharedPointer<CharacterBuff> stack, dot;
    {
        LOCK lock(*player.Player->GetDefaultMutex());
        stack = Buff::CreateBuff(player.Player, npc, timed, start, 12.0, 1.0, 0, NO_QUEST_ID, 1);
        dot = Buff::CreateBuff(player.Player, npc, burn, start, 0.0, 1.0, 0, NO_QUEST_ID, 1);
        Entity::AddBuff(player.Player, npc, stack);
        Entity::AddBuff(player.Player, npc, dot);
    }
    // Saved 300 ms before the stackable buff runs out, read again ten minutes later.
    TIME const saved = static_cast<TickEventStackableBuff&>(SavedEvent(stack)).m_End - TIME::FromMs(300);
    std::vector<unsigned char> const record = Database::CreateDataForPlayer(*player.Player, false, saved);
    TIME const later = saved + TIME::FromMs(600000);

    TestPlayer loaded = MakePlayer(4102);
    loaded.Player->m_CharacterID = 4101;
    loaded.Player->m_DatabaseBlob = record;
    Player_t::LoadedBuffs_t buffs;
    {
        LOCK lock(*loaded.Player->GetDefaultMutex());
        Player_t::DeserializeDataFromDatabase(loaded.Player, true, buffs, later);
    }
    ASSERT_EQ(buffs.size(), 2u);
    // Both under the key their causer had when they were saved.
    BuffCauserID_t const causer = Entity::GetBuffCauserID(npc, timed);
    EXPECT_EQ(buffs[0].first, causer);
    EXPECT_EQ(buffs[1].first, causer);
    SharedPointer<CharacterBuff> stackBack = loaded.Player->GetBuff(causer, 121);
    SharedPointer<CharacterBuff> dotBack = loaded.Player->GetBuff(causer, 122);
    ASSERT_TRUE(stackBack);
    ASSERT_TRUE(dotBack);

    auto& stackEvent = dynamic_cast<TickEventStackableBuff&>(SavedEvent(stackBack));
    EXPECT_EQ(stackEvent.m_End, later + TIME::FromMs(300));
    EXPECT_EQ(stackEvent.m_RemainingDuration, 300u);
    EXPECT_EQ(stackBack->GetStoredValue().first, 12.0);
    EXPECT_EQ(stackBack->Causer.GetShared().Get(), static_cast<Entity*>(npc.Get()));

    auto& dotEvent = dynamic_cast<TickEventCumulativeDamageBuff&>(SavedEvent(dotBack));
    using Batches = std::vector<std::map<std::string, int32_t>>;
    EXPECT_EQ(Batches(dotEvent.m_Batches.begin(), dotEvent.m_Batches.end()), (Batches{{{"Fire", 3}}, {}, {{"Fire", 4}}}));
    // The batches had not begun to tick when saved; their 3 s count from the load.
    EXPECT_EQ(dotEvent.m_End, later + TIME::FromMs(3000));
    EXPECT_TRUE(loaded.Player->m_DatabaseBlob.empty());
}
