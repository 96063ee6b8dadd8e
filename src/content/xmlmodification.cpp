#include "content/xmlmodification.h"

void XmlModification::Initialize() {}
