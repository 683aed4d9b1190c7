"""A knapsack with two limits on quor.knapsack: packing a delivery drone.

Each parcel earns a fee and has a weight (grams) and a volume (cm^3); the
drone carries at most 5000 g and 8000 cm^3. Which parcels earn the most?
"""
from quor.knapsack import KnapsackState, SimpleKnapsack, SolverType

fees = [360, 83, 59, 130, 431, 67, 230, 52, 93, 125, 670, 892]
weights = [  # one list per limit, each holding one value per parcel
    [700, 300, 200, 600, 1200, 400, 900, 250, 350, 500, 1900, 2600],  # grams
    [900, 1000, 400, 1500, 2000, 300, 2500, 600, 800, 700, 3000, 4500],  # cm^3
]
capacities = [5000, 8000]  # one per limit

bag = SimpleKnapsack(SolverType.MultiBranchBound, "drone")  # SolverType picks the algorithm
bag.set_constrs(fees, weights, capacities)
state = bag.optimize()  # KnapsackState.OPTIMAL, or FEASIBLE when cut short by set_time_limit
chosen = bag.get_chosed_item_ids()  # parcel positions, ascending

print(f"{state.name}: fees {bag.optimal_profit()}, parcels {chosen}")
print("  weight", sum(weights[0][i] for i in chosen), "g, volume", sum(weights[1][i] for i in chosen), "cm^3")
