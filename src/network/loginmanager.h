// The account side of logins. So far the public account view that a server query answer carries.
#pragma once

#include <string>

struct PublicAccountInfo_t;

class LoginManager
{
public:
    using PublicAccountInfo_t = ::PublicAccountInfo_t;
    // The public view of an account (database/database.h defines the type).
    static PublicAccountInfo_t GetAccountInfo(std::string const& userName);
};
