#include "content/xmlmodification.h"

#include <pugixml.hpp>

#include <cstring>
#include <deque>

#include "common/logger.h"
#include "scripting/pluginmanager.h"
#include "content/xmlnames.h"

std::string XmlModification::Path = "data/modify.xml";
std::map<std::string, XmlModification> XmlModification::ModifyDocument;
std::map<unsigned long, std::map<std::string, XmlModification>> XmlModification::ModifyPluginDocument;

XmlModification::Variables_t& operator+=(XmlModification::Variables_t& target,
                                         XmlModification::Variables_t const& source) {
  for (auto const& entry : source) target.insert(entry);
  return target;
}

namespace {

enum class EValueForm { Literal, Escaped, Variable };

EValueForm FormOf(std::string const& value) {
  if (value.size() < 2 || value[0] != '%') return EValueForm::Literal;
  return value[1] == '%' ? EValueForm::Escaped : EValueForm::Variable;
}

using XmlNames::Is;

// The value of the last attribute of that name, or the empty text.
std::string LastAttribute(pugi::xml_node const& node, char const* name) {
  std::string value;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
    if (std::strcmp(a.name(), name) == 0) value = a.value();
  return value;
}

// Attributes of a node, name to value, the first of a repeated name kept.
std::map<std::string, std::string> AttributesOf(pugi::xml_node const& node) {
  std::map<std::string, std::string> attributes;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) attributes.emplace(a.name(), a.value());
  return attributes;
}

// Appends copies of a template under a node: each created element is the last child of its parent,
// with its attributes in ascending name order and its children in template order.
void AppendTemplate(XmlModification::AddChild const& root, pugi::xml_node const& parent,
                    XmlModification::Variables_t const& variables) {
  std::deque<std::pair<XmlModification::AddChild const*, pugi::xml_node>> queue;
  queue.emplace_back(&root, parent);
  while (!queue.empty()) {
    auto [add, under] = queue.front();
    queue.pop_front();
    pugi::xml_node element = under.append_child(pugi::node_element);
    element.set_name(add->Name.c_str());
    for (auto const& [name, value] : add->Attributes) {
      if (FormOf(value) != EValueForm::Variable) {
        element.append_attribute(name.c_str()).set_value(value.c_str());
        continue;
      }
      const auto bound = variables.find(value.substr(1));
      if (bound != variables.end()) element.append_attribute(name.c_str()).set_value(bound->second.c_str());
    }
    for (auto const& child : add->Children) queue.emplace_back(&child, element);
  }
}

}  // namespace

bool XmlModification::SelectNode::Matches(pugi::xml_node const& node, Variables_t& variables) const {
  if (Name != node.name()) return false;
  Variables_t local;
  std::size_t count = 0;
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const auto requirement = Attributes.find(a.name());
    if (requirement == Attributes.end()) continue;
    std::string const& value = requirement->second;
    switch (FormOf(value)) {
      case EValueForm::Literal:
        if (value != a.value()) return false;
        ++count;
        break;
      case EValueForm::Escaped:
        if (value.compare(1, std::string::npos, a.value()) != 0) return false;
        ++count;
        break;
      case EValueForm::Variable:
        local.emplace(value.substr(1), a.value());
        break;
    }
  }
  std::size_t required = 0;
  for (auto const& [name, value] : Attributes)
    if (FormOf(value) != EValueForm::Variable) ++required;
  if (required != count) return false;
  variables += local;
  return true;
}

bool XmlModification::Select::Check(pugi::xml_node const& parent, Labels_t& labels, Variables_t& variables) const {
  if (Nodes.empty()) return false;
  for (SelectNode const& alternative : Nodes) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
      Variables_t local;
      if (!alternative.Matches(child, local)) continue;
      Labels_t trial = labels;
      bool all = true;
      for (Select const& nested : Children) {
        if (!nested.Check(child, trial, local)) {
          all = false;
          break;
        }
      }
      if (!all) continue;
      variables += local;
      trial[Name].insert(child.internal_object());
      labels = std::move(trial);
      return true;
    }
  }
  return false;
}

void XmlModification::Modify(pugi::xml_document& document) const {
  const pugi::xml_node root = document.first_child();
  for (pugi::xml_node top = root.first_child(); top; top = top.next_sibling()) {
    Variables_t variables;
    for (SharedPointer<SelectRoot> const& record : Roots) {
      Labels_t labels;
      bool any = false;
      for (Select const& select : record->Selects) {
        for (SelectNode const& alternative : select.Nodes) {
          Variables_t local;
          if (!alternative.Matches(top, local)) continue;
          Labels_t trial = labels;
          bool all = true;
          for (Select const& nested : select.Children) {
            if (!nested.Check(top, trial, local)) {
              all = false;
              break;
            }
          }
          if (!all) continue;
          variables += local;
          trial[select.Name].insert(top.internal_object());
          labels = std::move(trial);
          any = true;
          break;
        }
      }
      if (!any) continue;
      for (auto const& [add, label] : record->AddChildren) {
        const auto labelled = labels.find(label);
        if (labelled == labels.end()) continue;
        for (pugi::xml_node_struct* node : labelled->second) AppendTemplate(add, pugi::xml_node(node), variables);
      }
    }
  }
}

void XmlModification::Modify(std::string const& file, unsigned long pluginId, pugi::xml_document& document) {
  const auto entry = ModifyDocument.find(file);
  if (entry != ModifyDocument.end()) entry->second.Modify(document);
  const auto plugin = ModifyPluginDocument.find(pluginId);
  if (plugin == ModifyPluginDocument.end()) return;
  const auto pluginEntry = plugin->second.find(file);
  if (pluginEntry != plugin->second.end()) pluginEntry->second.Modify(document);
}

void XmlModification::InitializeNode(pugi::xml_node const& node, Select& select) {
  select.Name = LastAttribute(node, "Name");
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (Is(child, "child")) {
      select.Children.emplace_back();
      InitializeNode(child, select.Children.back());
    } else if (Is(child, "matches")) {
      for (pugi::xml_node alternative = child.first_child(); alternative; alternative = alternative.next_sibling())
        select.Nodes.push_back(SelectNode{alternative.name(), AttributesOf(alternative)});
    }
  }
}

void XmlModification::InitializeAddChild(pugi::xml_node const& node, AddChild& add) {
  add.Name = node.name();
  add.Attributes = AttributesOf(node);
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    add.Children.emplace_back();
    InitializeAddChild(child, add.Children.back());
  }
}

void XmlModification::Clear() {
  ModifyDocument.clear();
  ModifyPluginDocument.clear();
}

void XmlModification::Initialize() {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_file(Path.c_str());
  if (result.status == pugi::status_file_not_found) {
    Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR, "Could not load \"" + Path + "\": the file does not exist.");
    return;
  }
  if (!result)
    Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                  "Could not load \"" + Path + "\": " + result.description() + " at offset " +
                      std::to_string(result.offset) + "; the part before it is used.");
  const pugi::xml_node root = document.first_child();
  for (pugi::xml_node mod = root.first_child(); mod; mod = mod.next_sibling()) {
    if (!Is(mod, "mod")) continue;
    const std::string file = LastAttribute(mod, "File");
    SharedPointer<SelectRoot> record = MakeShared(new SelectRoot());
    std::vector<std::string> plugins;
    for (pugi::xml_node child = mod.first_child(); child; child = child.next_sibling()) {
      if (Is(child, "plugin")) {
        plugins.emplace_back(child.text().get());
      } else if (Is(child, "node")) {
        record->Selects.emplace_back();
        InitializeNode(child, record->Selects.back());
      } else if (Is(child, "addChild")) {
        const std::string label = LastAttribute(child, "Node");
        for (pugi::xml_node add = child.first_child(); add; add = add.next_sibling()) {
          record->AddChildren.emplace_back(AddChild(), label);
          InitializeAddChild(add, record->AddChildren.back().first);
        }
      }
    }
    if (plugins.empty()) {
      ModifyDocument[file].Roots.push_back(record);
      continue;
    }
    for (std::string const& plugin : plugins)
      ModifyPluginDocument[PluginManager::GetPluginID(plugin)][file].Roots.push_back(record);
  }
}
