// The XML library's network fetcher for programs linked with its static
// archive. Its own fetcher is built on curl, which would bring curl and its
// TLS, Kerberos and LDAP libraries into the program for nothing: the programs
// parse XML only from their own files and sockets and never follow a URL.
// Defining the class here keeps the archive's version (and curl) out of the
// link; a URL the parser meets anyway opens no stream, so it is refused as
// unreadable instead of fetched.
#include <xercesc/util/NetAccessors/Curl/CurlNetAccessor.hpp>

XERCES_CPP_NAMESPACE_BEGIN

int CurlNetAccessor::fgCurlInitCount = 0;
const XMLCh CurlNetAccessor::fgMyName[] = {u'L', u'o', u'c', u'a', u'l', u'O', u'n', u'l', u'y', 0};

CurlNetAccessor::CurlNetAccessor() {}

CurlNetAccessor::~CurlNetAccessor() {}

void CurlNetAccessor::initCurl() {}

void CurlNetAccessor::cleanupCurl() {}

BinInputStream* CurlNetAccessor::makeNew(const XMLURL&, const XMLNetHTTPInfo*) {
    return nullptr;
}

XERCES_CPP_NAMESPACE_END
