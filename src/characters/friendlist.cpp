#include "characters/friendlist.h"

#include "database/database.h"

void IgnoreList::Load(DatabaseWriteTransaction& transaction) { Database::Load(transaction, *this); }
