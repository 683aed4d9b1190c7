"""A first model with quor: production planning over two weeks.

A workshop makes chairs, tables and shelves. Each unit earns a profit and
needs hours on the saw and the lathe; each machine has a weekly capacity, and
only so many units of each product can be sold over the two weeks. How many
units of each product should be made in each week?
"""
import quor

products = ["chair", "table", "shelf"]
weeks = [1, 2]
profit = {"chair": 45, "table": 80, "shelf": 30}
demand = {"chair": 50, "table": 30, "shelf": 60}  # units over both weeks
hours = {  # hours per unit
    "saw": {"chair": 1.0, "table": 3.0, "shelf": 0.5},
    "lathe": {"chair": 2.0, "table": 2.5, "shelf": 1.0},
}
capacity = {"saw": 60, "lathe": 90}  # hours per week

m = quor.Model()  # "SCIP" through OR-tools
make = m.addVars(products, weeks, vtype=quor.INTEGER, name="make")  # keys (product, week)

for p in products:
    m.addConstr(make.sum(p, "*") <= demand[p], f"demand_{p}")
for machine, per_unit in hours.items():
    for w in weeks:
        coeff = {(p, w): per_unit[p] for p in products}
        m.addConstr(make.prod(coeff, "*", w) <= capacity[machine], f"{machine}_week{w}")

m.setObjectiveN(make.prod({(p, w): profit[p] for p in products for w in weeks}), 0, name="profit")
status = m.optimize(quor.MAXIMIZE)

print("status:", status.name)
if quor.success(status):
    print("objective:", round(m.ObjVal, 2))
    m.reportMultiObjValue()
    for (p, w), var in make.items():
        if var.X > 0.5:
            print(f"  make {p} in week {w}: {var.X:g}")
