/*
 * Hands the key unchanged to the engine through its class-wide setter.
 */
#include "trust_key.h"

#include "wrapper/av_engine.h"

void trust_bases_key(const std::string& key) {
    QivAvEngine::set_trusted_key(key);
}
