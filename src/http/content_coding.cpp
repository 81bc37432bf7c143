// Filebuf's content codings by connection (declared with Filebuf in
// core/filebuf.h). They live with the HTTP exchange, their one caller,
// because they read the connection's headers and the general section; the
// buffer itself only knows the coding words.
#include "core/filebuf.h"

#include <stdlib.h>
#include <string.h>

#include "config/general.h"
#include "core/mem.h"
#include "http/body_coding.h"
#include "http/header.h"
#include "http/header_io.h"
#include "net/connection.h"
#include "net/relay.h"

int Filebuf::Decode(CONNECTION_T* connection, Filebuf* leading, OutputHold* hold) {
    const HEADER* response = connection->response;
    return DecodeContent(response != NULL ? response->content_encoding : NULL,
                         relay_buffer_limit(connection, SIDE_SERVER), leading, hold);
}

int Filebuf::Encode(CONNECTION_T* connection) {
    const HEADER* request = connection->request;
    HEADER* response = connection->response;
    // A response that says no-transform goes as the origin sent it.
    if ((connection->flags & CONN_ENCODING_ASKED) != 0 || request == NULL || response == NULL ||
        response_no_transform(response) || general_section->compressout_get(connection) != 1)
        return 0;
    // The client's own Accept-Encoding, whatever went upstream.
    std::string accepted = client_accept_encoding(request);
    if (accepted.empty())
        return 0;
    const char* coding = EncodeContent(accepted.c_str());
    if (coding == NULL)
        return 0;
    char* copy = xstrdup(coding);
    if (copy == NULL)
        FATAL_ALLOC("src/filebuf", static_cast<unsigned>(strlen(coding) + 1));
    free(response->content_encoding);
    response->content_encoding = copy;
    vary_on_accept_encoding(response);
    return 1;
}
