"""What Vantor's operator and test tools share, standard library only.

    protocol  the device's topics, reply codes, upgrade stages and health states
    mqtt      the MQTT 3.1.1 client (TCP or TLS, plain or inside WebSocket)
    logins    the broker logins devices derive, and mosquitto's user file for them
    status    the devices' retained statuses, gathered and shown as the fleet
    fleet     N real daemons on one machine, each in namespaces of its own
    measure   the rates and spreads a fleet run is reported in

Nothing is installed: each tool puts the folder holding this package (tools/)
on sys.path, found from its own real path.
"""
