/*
 * Sets a host's two CHAP secret attributes in the text of a config.xml. The document is parsed
 * only to find the target and the host by their name attributes. The change is then made as byte
 * edits on the given text through XmlTextEdits, so all outside the two values stays as it was.
 */
#include "config/secrets_edit.h"

#include <cstring>
#include <vector>

#include "config/config_document.h"
#include "config/config_file.h"
#include "config/xml_edit.h"

namespace vandelor::config {
namespace {

// Lists the names for error messages, or gives "none" when there are no nodes.
std::string Names(const std::vector<pugi::xml_node>& nodes) {
  std::string out;
  for (const pugi::xml_node& node : nodes) {
    if (!out.empty()) out += ", ";
    out += "\"" + std::string(node.attribute("name").value()) + "\"";
  }
  return out.empty() ? "none" : out;
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& parent, const char* name) {
  std::vector<pugi::xml_node> found;
  for (const pugi::xml_node child : parent.children(name)) found.push_back(child);
  return found;
}

// Takes the first node whose name matches, so a later node with the same name is never chosen.
// Gives a null node when no name matches.
pugi::xml_node Named(const std::vector<pugi::xml_node>& nodes, const std::string& name) {
  for (const pugi::xml_node& node : nodes) {
    if (name == node.attribute("name").value()) return node;
  }
  return {};
}

}  // namespace

SecretsEdited SetHostSecrets(const std::string& document, const SecretsChange& change) {
  pugi::xml_document doc;
  // As the target reads it, so that names compare as the target would see them.
  ParseDocument(document, doc, pugi::parse_default);
  const pugi::xml_node root = doc.child("root");
  if (!root) throw ConfigError("it has no <root> element as its document element");

  const std::vector<pugi::xml_node> targets = Children(root, "target");
  pugi::xml_node target;
  if (!change.target.empty()) {
    target = Named(targets, change.target);
    if (!target) {
      throw ConfigError("it has no target named \"" + change.target +
                        "\" (targets there: " + Names(targets) + ")");
    }
  } else if (targets.size() == 1) {
    target = targets.front();
  } else {
    throw ConfigError("it has " + std::to_string(targets.size()) +
                      " targets; name one with --target (targets there: " + Names(targets) + ")");
  }
  const std::string target_name = target.attribute("name").value();

  const std::vector<pugi::xml_node> hosts = Children(target, "host");
  const pugi::xml_node host = Named(hosts, change.host);
  if (!host) {
    throw ConfigError("target \"" + target_name + "\" has no host named \"" + change.host +
                      "\" (hosts there: " + Names(hosts) + ")");
  }
  // Built on the same text that was parsed, so the offsets the parser recorded point into it.
  XmlTextEdits edits(document);
  edits.SetAttribute(host, "target_pwd", change.target_pwd);
  edits.SetAttribute(host, "initiator_pwd", change.initiator_pwd);
  return {edits.Result(), target_name};
}

}  // namespace vandelor::config
