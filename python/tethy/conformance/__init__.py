# SPDX-License-Identifier: Apache-2.0
# The conformance suite of the appliance's serial link: pytest checks, each named after the
# section of docs/protocol.md whose statement it shows, run by tethy-conformance against a port.
