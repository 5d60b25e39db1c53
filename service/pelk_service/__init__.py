"""The stand-in service: flags, in-memory accounts, HTTP routing and the endpoints."""
