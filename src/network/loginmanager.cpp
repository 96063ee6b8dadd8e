#include "network/loginmanager.h"

#include "database/database.h"

LoginManager::PublicAccountInfo_t LoginManager::GetAccountInfo(std::string const& userName)
{
    return Database::GetPublicAccountInfo(userName);
}
