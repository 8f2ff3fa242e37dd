/*
 * Maps the two handle structs to their JSON keys, one table for both reading and writing. The
 * handle's table nests the metadata's, so json::read_record and json::write_record on a whole
 * handle use both. A member added to a struct reaches the file only once it is listed here.
 */
#pragma once
// The field tables of a context handle file's records (format in
// context/context_handle.hpp), for the sources that read or write them
// directly; everyone else goes through context/context_handle.hpp's functions.

#include "context/context_handle.hpp"
#include "json/record.hpp"
#include "json/text_enum_codec.hpp"
#include "json/timestamp_codec.hpp"

template <>
struct kelvane::json::RecordTraits<kelvane::context::ContextHandleMetadata> {
  static constexpr std::string_view name = "ContextHandleMetadata";
  static constexpr auto fields() {
    using R = kelvane::context::ContextHandleMetadata;
    // `parent_handle_ids` is a plain vector, not an optional, so it has to say that a missing key
    // reads as empty and that an empty list is left out.
    return field_list(
        field("id", &R::id), field("kind", &R::kind, TextEnumCodec<kelvane::context::ContextHandleKind>{}),
        field("created_at", &R::created_at, TimestampCodec{}), field("byte_size", &R::byte_size),
        field("label", &R::label), field("content_hash", &R::content_hash),
        field("parent_handle_ids", &R::parent_handle_ids).defaulted().omit_when_empty(),
        field("parent_recursive_call_id", &R::parent_recursive_call_id),
        field("source_path", &R::source_path),
        field("source_modified_at", &R::source_modified_at,
              OptionalCodec<time::Timestamp, TimestampCodec>{}));
  }
};

template <>
struct kelvane::json::RecordTraits<kelvane::context::ContextHandle> {
  static constexpr std::string_view name = "ContextHandle";
  static constexpr auto fields() {
    using R = kelvane::context::ContextHandle;
    return field_list(field("metadata", &R::metadata), field("payload", &R::payload));
  }
};
