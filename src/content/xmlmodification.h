// Data modifications: "data/modify.xml" holds records that select elements of a data file by
// patterns, label them and append element templates under labelled elements, with attribute
// values copied from matched elements through variables. Readers of "items.xml",
// "weapontypes.xml", "armortypes.xml" and "stats.xml" call `Modify` on their loaded document before
// they walk it.
//
// Contract for callers:
// - `Initialize` runs once on the start-up thread before any data file is read; afterwards the
//   tables are read-only and `Modify` keeps its working state in locals, so no lock is taken.
// - `Modify` only appends elements and attributes to the document it is given; it writes no file.
// - A missing or malformed "data/modify.xml" is reported in the start-up log; a malformed one is
//   used as far as it was read.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/crossplatform.h"

namespace pugi {
class xml_document;
class xml_node;
struct xml_node_struct;
}  // namespace pugi

class XmlModification {
 public:
  using Variables_t = std::map<std::string, std::string>;
  // Labelled nodes of the data document (by their tree addresses, no node twice per label).
  using Labels_t = std::map<std::string, std::set<pugi::xml_node_struct*>>;

  // One alternative of a selection: the required element name and attribute requirements.
  struct SelectNode {
    std::string Name;
    std::map<std::string, std::string> Attributes;

    // True when the node matches; only then are its bindings added to `variables`.
    bool Matches(pugi::xml_node const& node, Variables_t& variables) const;
  };

  // A "node" or "child" selection.
  struct Select {
    std::vector<Select> Children;
    std::vector<SelectNode> Nodes;
    std::string Name;

    // True when one child of the parent satisfies the selection; only then are labels and
    // bindings added.
    bool Check(pugi::xml_node const& parent, Labels_t& labels, Variables_t& variables) const;
  };

  // An element template of an "addChild".
  struct AddChild {
    std::vector<AddChild> Children;
    std::string Name;
    std::map<std::string, std::string> Attributes;
  };

  // One "mod" record.
  struct SelectRoot {
    std::vector<Select> Selects;
    std::vector<std::pair<AddChild, std::string>> AddChildren;  // (template, label)
  };

  std::vector<SharedPointer<SelectRoot>> Roots;

  // Reads "data/modify.xml" into the tables.
  static void Initialize();
  // Applies the records for a data file (by its name without folder) and plug-in to a document.
  static void Modify(std::string const& file, unsigned long pluginId, pugi::xml_document& document);
  // Applies this entry's records to a document.
  void Modify(pugi::xml_document& document) const;

  static void InitializeNode(pugi::xml_node const& node, Select& select);
  static void InitializeAddChild(pugi::xml_node const& node, AddChild& add);
  // Empties both tables (tests load several modification documents in one process).
  static void Clear();

  static std::string Path;  // "data/modify.xml"
  static std::map<std::string, XmlModification> ModifyDocument;
  static std::map<unsigned long, std::map<std::string, XmlModification>> ModifyPluginDocument;
};

// Adds every entry of the source whose key the target lacks.
XmlModification::Variables_t& operator+=(XmlModification::Variables_t& target, XmlModification::Variables_t const& source);
