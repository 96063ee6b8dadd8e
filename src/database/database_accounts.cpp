// Accounts: the login's lookup and creation, the public view of an account, characters by name
// and the home server of a character.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "common/logger.h"
#include "server/settings.h"

using namespace WorldDetail;

namespace
{
// Compares two digests in time that does not depend on where they differ, so that a wrong proof
// tells an attacker nothing about how close it came.
bool DigestsEqual(std::array<uint8_t, 64> const& a, std::array<uint8_t, 64> const& b)
{
    uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    volatile uint8_t const result = difference;
    return result == 0;
}

uint64_t ApplyFlagUpdate(uint64_t stored, std::pair<uint64_t, uint64_t> const& update)
{
    return (stored & ~update.first) | (update.second & update.first);
}
}  // namespace

AccountLookup_t Database::GetAccount(std::string const& userName, std::array<uint8_t, 64> const& digest,
                                     std::string const& salt, std::array<uint8_t, 64> const& newDigest,
                                     std::string const& newSalt, bool create, bool checkPassword,
                                     std::pair<uint64_t, uint64_t> const& flagUpdate, bool adminGrant)
{
    AccountLookup_t result;
    DatabaseWriteTransaction transaction;
    if (!Join(transaction, AccountTable))
        return result;

    auto const rows = Select<0>(*AccountTable, userName);
    if (!rows.empty())
    {
        auto* row = rows.front();
        auto const& stored = row->Columns;
        if (checkPassword && !DigestsEqual(std::get<1>(stored), digest))
        {
            result.Result = (!salt.empty() && salt != std::get<2>(stored)) ? 3 : 2;
            result.Salt = std::get<2>(stored);
            return result;
        }
        uint64_t const oldFlags = std::get<6>(stored);
        uint64_t const flags = ApplyFlagUpdate(oldFlags, flagUpdate);
        auto& columns = row->Change();
        std::get<1>(columns) = newDigest;
        std::get<2>(columns) = newSalt;
        std::get<6>(columns) = flags;
        if (adminGrant && (oldFlags & ACCOUNT_RANK_MASK) != (flags & ACCOUNT_RANK_MASK))
            Logger::Write(Logger::INITIALIZATION_LOG, LOGLEVEL_WARNING,
                          "Account \"" + userName + "\" was given rank " + std::to_string(flags & ACCOUNT_RANK_MASK) +
                              " by the \"--admin\" option.");
        result.Flags = flags;
        result.AccountID = row->Id;
        result.Result = 0;
        return result;
    }
    if (!create)
        return result;

    // Whoever logs in first under a listed name must not become game master by creating it: the
    // rank of "--admin" goes only to an account that existed before this login.
    uint64_t const flags = adminGrant ? (flagUpdate.second & ~ACCOUNT_RANK_MASK) : flagUpdate.second;
    uint64_t const id = Insert(*AccountTable, transaction,
                               DatabaseLayouts::Accounts::RowTuple(userName, newDigest, newSalt, std::string(), std::string(),
                                                                   uint64_t(0), flags));
    if (id == 0)
        return result;
    result.Flags = flags;
    result.AccountID = id;
    result.Result = 0;
    return result;
}

PublicAccountInfo_t Database::GetPublicAccountInfo(std::string const& userName)
{
    PublicAccountInfo_t info;
    {
        DatabaseTransaction transaction;
        if (Join(transaction, AccountTable))
        {
            auto const accounts = Select<0>(*AccountTable, userName);
            if (!accounts.empty())
            {
                auto const* account = accounts.front();
                info.Flags = std::get<6>(account->Columns);
                if (Join(transaction, PlayersTable))
                {
                    uint64_t const count = Select<0>(*PlayersTable, account->Id).size();
                    info.CharacterCount = static_cast<uint8_t>(count > 255 ? 255 : count);
                }
            }
        }
    }
    if (Settings::UsersToSetToAdmin.count(userName) != 0)
        info.Flags = (info.Flags & ~ACCOUNT_RANK_MASK) | ACCOUNT_RANK_ADMIN;
    return info;
}

PlayerLookup_t Database::GetPlayerByName(std::string const& name)
{
    PlayerLookup_t lookup;
    CaseInsensitiveString const key(name);
    DatabaseTransaction transaction;
    if (!Join(transaction, PlayersTable))
        return lookup;
    auto const rows = Select<25>(*PlayersTable, key);
    if (rows.empty())
        return lookup;
    auto const& columns = rows.front()->Columns;
    lookup.CharacterID = rows.front()->Id;
    lookup.GlobalID = std::get<31>(columns);
    lookup.Name = std::get<25>(columns).GetString();
    lookup.Foreign = (std::get<5>(columns) & LOCATION_FOREIGN) != 0;
    lookup.Level = std::get<6>(columns);
    lookup.SpeciesID = std::get<8>(columns);
    return lookup;
}

uint64_t Database::GetPlayerServerID(GlobalPlayerID_t const& globalId, uint64_t fallback)
{
    DatabaseTransaction transaction;
    if (!Join(transaction, PlayersTable))
        return fallback;
    auto const rows = Select<31>(*PlayersTable, globalId);
    return rows.empty() ? fallback : std::get<33>(rows.front()->Columns);
}
