// Copyright (c) 2026 The orbcam-debug Authors.
//
// ORBCAM_ENDPOINT_EXPORT marks what the endpoint library (liborbcam_debug_endpoint)
// exports; everything else in it is hidden.

#ifndef ORBCAM_DEBUG_ENDPOINTEXPORT_H_
#define ORBCAM_DEBUG_ENDPOINTEXPORT_H_

#if !defined(ORBCAM_ENDPOINT_EXPORT)
#if defined(ORBCAM_ENDPOINT_BUILDING)
#define ORBCAM_ENDPOINT_EXPORT __attribute__((visibility("default")))
#else
#define ORBCAM_ENDPOINT_EXPORT
#endif
#endif

#endif  // ORBCAM_DEBUG_ENDPOINTEXPORT_H_
