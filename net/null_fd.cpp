#include "net/null_fd.h"

#include <boost/pool/pool_alloc.hpp>

namespace Net {

namespace {
// First block of 32 chunks, each further block twice the previous one.
using NullFdAllocator = boost::fast_pool_allocator<NullFd, boost::default_user_allocator_new_delete,
                                                   boost::details::pool::default_mutex, 32>;
}  // namespace

std::shared_ptr<NullFd> NullFd::create(std::shared_ptr<IHandler> handler, int fd) {
    return std::allocate_shared<NullFd>(NullFdAllocator(), std::move(handler), fd);
}

}  // namespace Net
