// Shared by the source files of kt.aws: the module handle, its logger and the
// operations each file contributes to the class Aws.
#pragma once

#include "ktpy.hpp"

namespace kt_aws {

extern kt::Module self;
extern const kt::Logger log_;

// Aws.DryRun, read through the class the operation was called on.
inline bool dry_run(py::handle cls) { return cls.attr("DryRun").cast<bool>(); }

// True when the pending error is botocore's ClientError.
bool is_client_error(const py::error_already_set& e);

// The Message of a ClientError's Error record.
std::string client_error_message(const py::error_already_set& e);

// ---- S3 store (aws__s3.cpp)
void register_listing(py::module_ m);
py::object listAllFiles(py::object cls, py::object bucket, py::object prefix, py::object suffix, py::object contains,
                        py::object s3);
py::object getS3Client(py::object cls, py::object accountNo, py::object s3RoleName, py::object s3Region);
py::object getS3Access(py::object cls, py::object yamlObj);
// False when the store is not configured or not reachable: nothing moved.
bool uploadAllFiles(py::object cls, py::object stage, py::object yamlObj, py::object absolutePath, py::object view,
                    py::object then);
bool createBucketIfneeded(py::object cls, py::object yamlObj);
bool enableBucketVersioning(py::object cls, py::object s3, py::object bucket, py::object account);
bool blockPublicAccess(py::object cls, py::object s3, py::object bucket, py::object account);
bool isBucketExist(py::object cls, py::object s3, py::object bucket, py::object accountId);
// The number of objects fetched (listed, in a dry run) into target_location,
// or None when the store is not configured or not reached.
py::object downloadAccountFolder(py::object cls, py::object yamlObj, py::object target_location);
bool downloadAllFiles(py::object cls, py::object yamlObj, py::object target_location);
bool downloadS3Yaml(py::object cls, py::object bucketStr);
void downloadBucketObj(py::object cls, py::object bucket, py::object dest, py::object prefix, py::object key,
                       py::object s3);
void deleteBucketObj(py::object cls, py::object yamlObj, py::object target_location, py::object filename);

}  // namespace kt_aws
