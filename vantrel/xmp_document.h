// An XMP packet held as a namespace-aware libxml2 tree, with the reading, prefix and writing
// rules that every sidecar operation shares. Parsing never reaches the network, never expands
// an entity and refuses any document type before the parser sees the bytes.
#ifndef VANTREL_XMP_DOCUMENT_H_
#define VANTREL_XMP_DOCUMENT_H_

#include <libxml/tree.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The largest existing sidecar that is parsed: 32 MiB.
inline constexpr size_t MAX_XMP_BYTES = 33554432;

// The namespaces this program writes in, by key; the key is also the preferred prefix.
inline constexpr std::string_view XMP_META_NS = "adobe:ns:meta/";
inline constexpr std::string_view RDF_NS = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
inline constexpr std::string_view DC_NS = "http://purl.org/dc/elements/1.1/";
inline constexpr std::string_view LR_NS = "http://ns.adobe.com/lightroom/1.0/";
inline constexpr std::string_view XMP_NS = "http://ns.adobe.com/xap/1.0/";
inline constexpr std::string_view VTL_NS = "https://ombriel.app/ns/vantrel/1.0/";
inline constexpr std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";
inline const std::map<std::string_view, std::string_view> NS = {
    {"x", XMP_META_NS}, {"rdf", RDF_NS}, {"dc", DC_NS},
    {"lr", LR_NS},      {"xmp", XMP_NS}, {"vtl", VTL_NS}};

// Owns one parsed or new XMP document. Not thread-safe; distinct documents may be used on
// different threads at once.
class XmpDocument {
 public:
  // A new document: `x:xmpmeta` holding one empty `rdf:RDF`, both prefixes declared on the root.
  static XmpDocument create();

  // Parses existing sidecar bytes. Throws MetadataError "Existing XMP is too large for a safe
  // merge" (over MAX_XMP_BYTES), "Existing XMP contains an unsupported DTD or entity
  // declaration" ("<!" + optional white space + DOCTYPE or ENTITY anywhere, in any letter case),
  // "Existing XMP is invalid XML: {detail}" (bytes that are not well-formed UTF-8 XML),
  // "Existing XMP contains an unsupported document type" or "Existing XMP must contain exactly
  // one RDF document". Processing instructions such as the packet wrapper are kept.
  static XmpDocument parse(std::string_view bytes);

  // The `rdf:RDF` element.
  xmlNodePtr rdf() const { return rdf_; }

  // The main descriptions: the `rdf:Description` children of `rdf:RDF` with an empty or missing
  // `rdf:about`. A packet whose descriptions are all about one named resource describes that
  // resource throughout, so then all of them are main. Empty when there is no description.
  std::vector<xmlNodePtr> main_descriptions() const;

  // The first main description, appending an `rdf:Description` with an empty `rdf:about` to
  // `rdf:RDF` when there is none.
  xmlNodePtr first_main_description();

  // The document as UTF-8 XML with an XML declaration, after a round trip through the parser so
  // that the same tree always gives the same bytes. Throws MetadataError "{failure}{detail}"
  // when the written text does not parse again.
  std::string serialized(std::string_view failure = "Merged XMP failed XML validation: ") const;

 private:
  struct Free {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
  };
  XmpDocument(xmlDocPtr doc, xmlNodePtr rdf) : doc_(doc), rdf_(rdf) {}

  std::unique_ptr<xmlDoc, Free> doc_;
  xmlNodePtr rdf_;
};

// True when `node` is an element or attribute named `local` in the namespace `uri`.
bool is_named(const xmlNode* node, std::string_view uri, std::string_view local);
bool is_named(const xmlAttr* attribute, std::string_view uri, std::string_view local);

// The element children of `node`, in document order.
std::vector<xmlNodePtr> element_children(const xmlNode* node);

// True when every child of `node` is text or character data (no element, comment or
// instruction).
bool holds_only_text(const xmlNode* node);

// True when `node` is a text node holding only XML white space.
bool is_blank(const xmlNode* node);

// The joined text of `node`'s children.
std::string text_of(const xmlNode* node);

// True when every attribute of `node` is a namespace declaration (libxml2 keeps those apart),
// or, with `xml_allowed`, in the xml namespace (`xml:lang`).
bool has_only_declarations(const xmlNode* node, bool xml_allowed = false);

// The namespace to use for a new element or attribute of `uri` placed on `element`. A prefix
// already bound to `uri` (in scope first, then anywhere in the document) is reused, because
// XMP readers refuse a namespace that carries two prefixes; otherwise `preferred`, then
// `preferred` followed by 1, 2, ... is taken, the first that is unbound where it is needed
// (then declared on `element`) or already bound to `uri`. An existing binding is never changed.
xmlNsPtr namespace_for(xmlNodePtr element, std::string_view uri, std::string_view preferred);

// Appends a child element `name` in `ns` to `parent`, holding `text` when it is not null. In a
// parent laid out with white space the element gets the indentation of its last sibling and
// stays before the closing white space, so appending after remove_node restores the same text.
xmlNodePtr append_element(xmlNodePtr parent, xmlNsPtr ns, std::string_view name,
                          const std::string* text = nullptr);

// Unlinks and frees `node` together with the white space that indents it.
void remove_node(xmlNodePtr node);

// True when `text` (UTF-8) holds a character XML cannot represent: U+0000-U+0008, U+000B,
// U+000C, U+000E-U+001F, a surrogate, U+FFFE or U+FFFF.
bool has_unrepresentable_character(std::string_view text);

}  // namespace vantrel

#endif  // VANTREL_XMP_DOCUMENT_H_
