# SPDX-License-Identifier: MIT
"""ce-fleet: the back end that counts a fleet's numbered events.

Each device's ce-listen numbers the events it forwards: the JSON members
`device` (the device's id), `run` (the id of that ce-listen run) and `seq`
(one more for every event the output is offered). ce-fleet reads them from
the broker, lands each in PostgreSQL once, and says per device and run how
many arrived, how many are missing (gaps in `seq`) and how many came twice.
"""
