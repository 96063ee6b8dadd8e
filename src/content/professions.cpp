#include "content/professions.h"

void Profession::Initialize() {}
