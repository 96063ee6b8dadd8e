// XmlModification definitions, loaded at start-up.
#pragma once

class XmlModification
{
public:
    // Loads "data/modify.xml" so that later loaders can patch their data files; the result is not examined.
    static void Initialize();
};
