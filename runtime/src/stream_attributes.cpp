// Stream attributes and the attachment of managed memory to a stream. A CPU
// has no L2 cache to steer and every stream reaches all managed memory, so an
// access policy window and an attachment are checked as a GPU checks them,
// kept and reported, and change nothing else.
#include "compute_capability.hpp"
#include "internal.hpp"
#include "scheduler.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace {

using qorcurt::internal::fail;

struct stream_attributes {
    cudaAccessPolicyWindow window{};
    cudaSynchronizationPolicy sync_policy = cudaSyncPolicyAuto;
    cudaLaunchMemSyncDomainMap domain_map{};
    cudaLaunchMemSyncDomain domain = cudaLaunchMemSyncDomainDefault;
};

struct attribute_table {
    std::mutex mutex;
    // Stream handles are never reused, so an entry outliving its stream is never read again.
    std::map<std::uintptr_t, stream_attributes> streams;
};

attribute_table& stream_table()
{
    static auto* t = new attribute_table;  // streams may be used during exit
    return *t;
}

bool known_stream(cudaStream_t stream)
{
    unsigned int flags = 0;
    return qorcurt::internal::scheduler::get().stream_flags(stream, &flags) == cudaSuccess;
}

bool valid_property(cudaAccessProperty p)
{
    return p == cudaAccessPropertyNormal || p == cudaAccessPropertyStreaming || p == cudaAccessPropertyPersisting;
}

// A window no larger than the device allows, a hit ratio in [0, 1], and a
// miss property that does not persist.
bool valid_window(const cudaAccessPolicyWindow& w)
{
    const auto most = static_cast<std::size_t>(
        qorcurt::internal::compute_capability().major >= qorcurt::internal::ampere ? 128 << 20 : 0);
    return w.num_bytes <= most && w.hitRatio >= 0.0f && w.hitRatio <= 1.0f && valid_property(w.hitProp) &&
           valid_property(w.missProp) && w.missProp != cudaAccessPropertyPersisting;
}

bool valid_policy(cudaSynchronizationPolicy p) { return p >= cudaSyncPolicyAuto && p <= cudaSyncPolicyBlockingSync; }

std::uintptr_t key(cudaStream_t stream) { return reinterpret_cast<std::uintptr_t>(stream); }

}  // namespace

cudaError_t cudaStreamSetAttribute(cudaStream_t stream, cudaStreamAttrID attr, const cudaStreamAttrValue* value)
{
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    if (!known_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    attribute_table& t = stream_table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    stream_attributes& a = t.streams[key(stream)];
    switch (attr) {
    case cudaStreamAttributeAccessPolicyWindow:
        if (!valid_window(value->accessPolicyWindow)) return fail(cudaErrorInvalidValue);
        a.window = value->accessPolicyWindow;
        return cudaSuccess;
    case cudaStreamAttributeSynchronizationPolicy:
        if (!valid_policy(value->syncPolicy)) return fail(cudaErrorInvalidValue);
        a.sync_policy = value->syncPolicy;
        return cudaSuccess;
    case cudaStreamAttributeMemSyncDomainMap: a.domain_map = value->memSyncDomainMap; return cudaSuccess;
    case cudaStreamAttributeMemSyncDomain:
        if (value->memSyncDomain != cudaLaunchMemSyncDomainDefault &&
            value->memSyncDomain != cudaLaunchMemSyncDomainRemote)
            return fail(cudaErrorInvalidValue);
        a.domain = value->memSyncDomain;
        return cudaSuccess;
    case cudaStreamAttributePriority: return cudaSuccess;
    default: return fail(cudaErrorInvalidValue);
    }
}

cudaError_t cudaStreamGetAttribute(cudaStream_t stream, cudaStreamAttrID attr, cudaStreamAttrValue* value)
{
    if (value == nullptr) return fail(cudaErrorInvalidValue);
    if (!known_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    attribute_table& t = stream_table();
    const std::lock_guard<std::mutex> lock(t.mutex);
    const auto it = t.streams.find(key(stream));
    const stream_attributes a = it == t.streams.end() ? stream_attributes{} : it->second;
    switch (attr) {
    case cudaStreamAttributeAccessPolicyWindow: value->accessPolicyWindow = a.window; return cudaSuccess;
    case cudaStreamAttributeSynchronizationPolicy: value->syncPolicy = a.sync_policy; return cudaSuccess;
    case cudaStreamAttributeMemSyncDomainMap: value->memSyncDomainMap = a.domain_map; return cudaSuccess;
    case cudaStreamAttributeMemSyncDomain: value->memSyncDomain = a.domain; return cudaSuccess;
    // The priority range is [0, 0] (cudaDeviceGetStreamPriorityRange): every priority clamps to 0.
    case cudaStreamAttributePriority: value->priority = 0; return cudaSuccess;
    default: return fail(cudaErrorInvalidValue);
    }
}

// Exactly one of the three attachments, to managed memory.
cudaError_t cudaStreamAttachMemAsync(cudaStream_t stream, void* ptr, std::size_t length, unsigned int flags)
{
    static_cast<void>(length);
    if (flags != cudaMemAttachGlobal && flags != cudaMemAttachHost && flags != cudaMemAttachSingle)
        return fail(cudaErrorInvalidValue);
    if (!known_stream(stream)) return fail(cudaErrorInvalidResourceHandle);
    cudaPointerAttributes attributes{};
    if (ptr == nullptr || cudaPointerGetAttributes(&attributes, ptr) != cudaSuccess ||
        attributes.type != cudaMemoryTypeManaged)
        return fail(cudaErrorInvalidValue);
    return cudaSuccess;
}
