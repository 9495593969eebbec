/*
 * Builds the XMP sidecar text for one photo's result: the result is first merged into the original
 * bytes, then the merged document is parsed and edited in place. The edits add plain keywords for
 * the standard profile, Top quality marks, the colour label and the default-language caption. A
 * property may sit in any of the main descriptions, so keywords, label and caption are looked for
 * in all of them, while new elements hang under the first. A keyword or caption layout that cannot
 * be edited throws, and the half-edited document is dropped without being returned.
 */
#include "companion/sidecars/caption_sidecar.h"

#include <algorithm>
#include <set>

#include "companion/core/errors.h"
#include "vantrel/text.h"
#include "vantrel/xmp_document.h"
#include "vantrel/xmp_merge.h"

namespace companion {
namespace {

using vantrel::DC_NS;
using vantrel::RDF_NS;
using vantrel::VTL_NS;
using vantrel::XMP_NS;

// Kept in lower case because it is compared with case-folded keywords.
constexpr std::string_view TOP_QUALITY_KEYWORD = "top quality";

[[noreturn]] void unsupported_colors() {
  throw ValidationError("Choose a supported color for each focus label.");
}

// Equal size together with every key being a default one means the map holds exactly the default
// labels, none missing and none extra.
void check_colors(const FocusColors& colors) {
  if (colors.size() != DEFAULT_COLORS.size()) unsupported_colors();
  for (const auto& [focus, color] : colors) {
    if (!DEFAULT_COLORS.contains(focus) ||
        std::find(COLORS.begin(), COLORS.end(), color) == COLORS.end()) {
      unsupported_colors();
    }
  }
}

// A value that is not text, such as a numeric score, is written as its JSON text instead of being
// refused.
std::string text_or_empty(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : vantrel::json_text(*found);
}

bool is_array(const xmlNode* node) {
  return vantrel::is_named(node, RDF_NS, "Bag") || vantrel::is_named(node, RDF_NS, "Seq");
}

// The one array of every `dc:subject` of the owners, adding an empty Bag to the first owner
// when there is none.
std::vector<xmlNodePtr> keyword_arrays(const std::vector<xmlNodePtr>& owners) {
  std::vector<xmlNodePtr> arrays;
  for (xmlNodePtr owner : owners) {
    for (xmlAttr* attribute = owner->properties; attribute; attribute = attribute->next) {
      // The attribute form holds one plain value and has no room for list items, so it is refused
      // before this function changes the document.
      if (vantrel::is_named(attribute, DC_NS, "subject")) {
        throw ValidationError("This sidecar uses an unsupported scalar keyword format.");
      }
    }
    for (xmlNodePtr element : vantrel::element_children(owner)) {
      if (!vantrel::is_named(element, DC_NS, "subject")) continue;
      const std::vector<xmlNodePtr> children = vantrel::element_children(element);
      // A subject holding bare text has no element child and is refused here, as is one holding an
      // Alt or more than one array.
      if (children.size() != 1 || !is_array(children.front())) {
        throw ValidationError("This sidecar uses an unsupported keyword format.");
      }
      arrays.push_back(children.front());
    }
  }
  if (arrays.empty()) {
    xmlNodePtr owner = owners.front();
    xmlNodePtr subject = vantrel::append_element(
        owner, vantrel::namespace_for(owner, DC_NS, "ombrieldc"), "subject");
    arrays.push_back(vantrel::append_element(
        subject, vantrel::namespace_for(owner, RDF_NS, "ombrielrdf"), "Bag"));
  }
  return arrays;
}

void add_plain_keywords(const std::vector<xmlNodePtr>& owners, const Json& result,
                        bool top_quality) {
  const std::vector<xmlNodePtr> arrays = keyword_arrays(owners);
  // Keywords are collected from every array, so one listed under a later description is not added
  // again to the first.
  std::set<std::string> present;
  for (xmlNodePtr array : arrays) {
    for (xmlNodePtr item : vantrel::element_children(array)) {
      present.insert(vantrel::case_fold(vantrel::text_of(item)));
    }
  }
  xmlNsPtr rdf = vantrel::namespace_for(owners.front(), RDF_NS, "ombrielrdf");
  for (const Json& keyword : result.value("keywords", Json::array())) {
    if (!keyword.is_string()) continue;
    const std::string& text = keyword.get_ref<const std::string&>();
    const std::string folded = vantrel::case_fold(text);
    // Only the result's own copy is held back; an item already in the arrays stays as it is.
    if (top_quality && folded == TOP_QUALITY_KEYWORD) continue;
    // The insert both tests and records the keyword, so repeats within the result collapse as
    // well: "Dog" followed by "dog" adds one item, spelled "Dog".
    if (present.insert(folded).second) vantrel::append_element(arrays.front(), rdf, "li", &text);
  }
}

void add_top_quality(xmlNodePtr owner, const Json& result) {
  const Json quality = result.value("quality", Json::object());
  const Json none = Json::object();
  // A quality that is null or not an object is read as an empty one, which makes the score and the
  // reason empty text.
  const Json& detail = quality.is_object() ? quality : none;
  xmlNsPtr vtl = vantrel::namespace_for(owner, VTL_NS, "ombrielvtl");
  const std::string values[] = {"true", "1", text_or_empty(detail, "score"),
                                text_or_empty(detail, "reason")};
  // Matched with `values` by index, so the two arrays and the loop bound must change together.
  const char* names[] = {"topQuality", "perfectShotVersion", "perfectShotScore",
                         "perfectShotReason"};
  for (size_t i = 0; i < 4; ++i) vantrel::append_element(owner, vtl, names[i], &values[i]);
}

// Clears the label in both its attribute and element form from every description before writing
// one, so no old label is left to contradict the new. The color "None" stops after the clearing
// and leaves the photo without a label.
void set_color_label(const std::vector<xmlNodePtr>& owners, const std::string& color) {
  for (xmlNodePtr owner : owners) {
    for (xmlAttr* attribute = owner->properties; attribute;) {
      // Read before the removal, which frees the attribute and its link to the next one.
      xmlAttr* next = attribute->next;
      if (vantrel::is_named(attribute, XMP_NS, "Label")) xmlRemoveProp(attribute);
      attribute = next;
    }
    for (xmlNodePtr element : vantrel::element_children(owner)) {
      if (vantrel::is_named(element, XMP_NS, "Label")) vantrel::remove_node(element);
    }
  }
  if (color == "None") return;
  xmlNodePtr owner = owners.front();
  vantrel::append_element(owner, vantrel::namespace_for(owner, XMP_NS, "ombrielxmp"), "Label",
                          &color);
}

// xmlGetNsProp returns a copy that the caller owns, hence the free once the comparison is done.
bool is_default_language(xmlNodePtr item) {
  xmlChar* lang = xmlGetNsProp(item, BAD_CAST "lang", XML_XML_NAMESPACE);
  const bool found = lang != nullptr && xmlStrEqual(lang, BAD_CAST "x-default");
  xmlFree(lang);
  return found;
}

// Replaces only the default-language caption; items in other languages keep their place. Without
// any description element, a new one with an empty Alt is made under the first owner.
void set_caption(const std::vector<xmlNodePtr>& owners, const std::string& caption) {
  std::vector<xmlNodePtr> alternatives;
  for (xmlNodePtr owner : owners) {
    for (xmlAttr* attribute = owner->properties; attribute;) {
      xmlAttr* next = attribute->next;
      // The attribute form carries a single text without a language, so it goes entirely and the
      // new item takes its place.
      if (vantrel::is_named(attribute, DC_NS, "description")) xmlRemoveProp(attribute);
      attribute = next;
    }
    for (xmlNodePtr element : vantrel::element_children(owner)) {
      if (!vantrel::is_named(element, DC_NS, "description")) continue;
      const std::vector<xmlNodePtr> children = vantrel::element_children(element);
      if (children.size() != 1 || !vantrel::is_named(children.front(), RDF_NS, "Alt")) {
        throw ValidationError("This sidecar uses an unsupported caption format.");
      }
      alternatives.push_back(children.front());
    }
  }
  if (alternatives.empty()) {
    xmlNodePtr owner = owners.front();
    xmlNodePtr description = vantrel::append_element(
        owner, vantrel::namespace_for(owner, DC_NS, "ombrieldc"), "description");
    alternatives.push_back(vantrel::append_element(
        description, vantrel::namespace_for(owner, RDF_NS, "ombrielrdf"), "Alt"));
  }
  // Every Alt is cleared of its default item, not just the first, so the one appended below is the
  // only default caption left.
  for (xmlNodePtr alternative : alternatives) {
    for (xmlNodePtr item : vantrel::element_children(alternative)) {
      if (is_default_language(item)) vantrel::remove_node(item);
    }
  }
  xmlNodePtr item = vantrel::append_element(
      alternatives.front(), vantrel::namespace_for(owners.front(), RDF_NS, "ombrielrdf"), "li",
      &caption);
  xmlNodeSetLang(item, BAD_CAST "x-default");
}

}  // namespace

// Lays the given colors over the defaults, so a request may name just the labels it wants to
// change; null keeps all the defaults.
FocusColors export_colors(const Json& given) {
  FocusColors colors = DEFAULT_COLORS;
  if (given.is_null()) return colors;
  if (!given.is_object()) unsupported_colors();
  for (const auto& [focus, color] : given.items()) {
    // Unknown labels must be refused before the assignment, since indexing would otherwise add
    // them to the map.
    if (!colors.contains(focus) || !color.is_string()) unsupported_colors();
    colors[focus] = color.get<std::string>();
  }
  check_colors(colors);
  return colors;
}

std::string caption_sidecar(std::optional<std::string_view> original, const Json& result,
                            std::string_view profile, const FocusColors& colors) {
  // Checked here as well, because the map need not have come from export_colors.
  check_colors(colors);
  const std::string merged =
      vantrel::merge_sidecar_bytes(original, result, profile, vantrel::REPLACE_LABEL);
  // The node pointers used below belong to `doc`, so it has to stay alive until the text is
  // serialized.
  vantrel::XmpDocument doc = vantrel::XmpDocument::parse(merged);
  // The merge always leaves a main description, which receives everything new.
  const std::vector<xmlNodePtr> owners = doc.main_descriptions();
  const bool top_quality = result.value("top_quality", false) == true;
  if (profile == vantrel::STANDARD_PROFILE) add_plain_keywords(owners, result, top_quality);
  if (top_quality) add_top_quality(owners.front(), result);
  // The photographer's own colour label outranks the one computed from the focus verdict.
  set_color_label(owners, vantrel::marked_label(result).value_or(
                              colors.find(result.value("focus", ""))->second));
  // A missing or null description arrives as empty text and still displaces the previous default
  // caption.
  set_caption(owners, text_or_empty(result, "description"));
  return doc.serialized();
}

}  // namespace companion
