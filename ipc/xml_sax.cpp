/*
 * Builds a SAX parser whose document type callback is replaced by a function of the caller, then
 * wires in the three handlers and switches off validation, namespaces, schemas and outside lookups
 * before handing it over.
 */
#include "ipc/xml_sax.h"

#include <utility>

namespace ipc {
namespace {

class GuardedSaxParser : public xercesc::SAXParser {
public:
    explicit GuardedSaxParser(std::function<void()> refuse_doctype)
        : refuse_doctype_(std::move(refuse_doctype)) {}

    // Refusal depends on the callback throwing: if it returned, the parse would simply go on.
    void doctypeDecl(const xercesc::DTDElementDecl&, const XMLCh* const, const XMLCh* const,
                     const bool, const bool) override {
        refuse_doctype_();
    }

private:
    std::function<void()> refuse_doctype_;
};

}  // namespace

std::unique_ptr<xercesc::SAXParser> make_guarded_sax_parser(xercesc::DocumentHandler& document,
                                                            xercesc::ErrorHandler& errors,
                                                            xercesc::DTDHandler& dtd,
                                                            std::function<void()> refuse_doctype) {
    auto parser = std::make_unique<GuardedSaxParser>(std::move(refuse_doctype));
    // The parser keeps plain pointers and does not own the handlers, so all three must outlive it.
    parser->setDocumentHandler(&document);
    parser->setErrorHandler(&errors);
    parser->setDTDHandler(&dtd);
    parser->setValidationScheme(xercesc::SAXParser::Val_Never);
    parser->setDoNamespaces(false);
    parser->setDoSchema(false);
    parser->setLoadExternalDTD(false);
    parser->setDisableDefaultEntityResolution(true);
    return parser;
}

}  // namespace ipc
